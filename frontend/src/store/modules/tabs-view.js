// Tab store: one entry per visited page (route full path), in the order the
// pages were first recorded. Only `tabsList` is kept in local storage; when
// the page unloads and `cacheTabs` is off, the list is cut to one entry first.
//
// The stored list is at every moment what the unload rule would leave, and is
// written again on each change of the list, of the current page and of
// `cacheTabs`. The next start so finds the right list even when the last
// write before the window closes never reaches the disk (the web view's
// storage process ends with the program) or the page ends without unloading.
import { computed, onScopeDispose, ref, toRaw, watch } from 'vue'
import { defineStore } from 'pinia'
import { useRouter } from 'vue-router'
import { useKeepAliveStore } from './keep-alive.js'
import { useLayoutSettingStore } from './layout-setting.js'
import { routeView, viewName } from '@/utils/page-views.js'
import { safeLocalStorage } from '@/utils/safe-storage.js'
import { PERSIST_PREFIX } from '@/store/index.js'

const STORAGE_KEY = PERSIST_PREFIX + 'tabs-view'

/** Warning shown instead of closing the only tab left. */
export const LAST_TAB_WARNING = '这已经是最后一页，不能再关闭了！'

export const HIDDEN_NAMES = ['Redirect', 'Login', 'PageNotFound']

/** True for a route or entry that never gets a tab. */
export function isHidden(route) {
  return route?.meta?.hideInTabs === true || HIDDEN_NAMES.includes(route?.name)
}

/** A plain copy of a route location as a tab entry (absent members left out). */
export function toTabEntry(route) {
  const raw = toRaw(route)
  const entry = {
    path: raw.path,
    params: { ...toRaw(raw.params) },
    query: { ...toRaw(raw.query) },
    hash: raw.hash,
    fullPath: raw.fullPath,
    meta: { ...toRaw(raw.meta) },
    matched: (raw.matched ?? []).map((record) => {
      const cut = { meta: { ...toRaw(record.meta) }, path: record.path }
      if (record.name != null) cut.name = record.name
      return cut
    }),
  }
  if (raw.name != null) entry.name = raw.name
  return entry
}

// Entries read back from storage: anything that is not a list of entries with
// a full path is dropped, and a full path is kept once.
function sanitizeSaved(list) {
  if (!Array.isArray(list)) return []
  const seen = new Set()
  return list.filter((entry) => {
    if (!entry || typeof entry !== 'object' || typeof entry.fullPath !== 'string') return false
    if (seen.has(entry.fullPath)) return false
    seen.add(entry.fullPath)
    return true
  })
}

export const useTabsViewStore = defineStore(
  'tabs-view',
  () => {
    const router = useRouter()
    const currentRoute = router.currentRoute
    const layoutSettingStore = useLayoutSettingStore()
    const keepAliveStore = useKeepAliveStore()

    const tabsList = ref([])

    /** Entries that are shown: not hidden, and of a route the router knows. */
    const getTabsList = computed(() =>
      tabsList.value.filter((entry) => !isHidden(entry) && router.hasRoute(entry.name)),
    )
    /** The shown-eligible entry of the current page, or undefined. */
    const getCurrentTab = computed(() =>
      tabsList.value.find((entry) => !isHidden(entry) && entry.fullPath === currentRoute.value.fullPath),
    )

    const indexOf = (tab) => tabsList.value.findIndex((entry) => entry.fullPath === tab?.fullPath)

    /** Records `route` unless it is hidden or already has an entry; false when hidden. */
    function addTabs(route) {
      if (isHidden(route)) return false
      if (indexOf(route) === -1) tabsList.value.push(toTabEntry(route))
      return true
    }

    // Closed pages release their kept views. A view name leaves the keep-alive
    // list only when no remaining tab shows that view, so closing one Markdown
    // tab does not discard the views of the other Markdown tabs.
    function release(removed) {
      if (removed.length === 0) return
      const nameOf = (entry) => viewName(routeView(router, entry.name))
      const stillShown = new Set(tabsList.value.map(nameOf))
      const names = [...new Set(removed.map(nameOf))].filter((name) => name && !stillShown.has(name))
      if (names.length) keepAliveStore.remove(names)
    }

    function removeRange(start, end) {
      const removed = tabsList.value.splice(start, end - start)
      release(removed)
    }

    function closeLeftTabs(tab) {
      const index = indexOf(tab)
      if (index > 0) removeRange(0, index)
    }

    function closeRightTabs(tab) {
      const index = indexOf(tab)
      if (index !== -1) removeRange(index + 1, tabsList.value.length)
    }

    function closeOtherTabs(tab) {
      const index = indexOf(tab)
      if (index === -1) return
      const kept = tabsList.value[index]
      const removed = tabsList.value.filter((_, i) => i !== index)
      tabsList.value = [kept]
      release(removed)
    }

    /** Closes the tab's entry; when it was the current tab, shows the last remaining entry. */
    function closeCurrentTab(tab) {
      const index = indexOf(tab)
      if (index === -1) return
      const wasCurrent = getCurrentTab.value?.fullPath === tabsList.value[index].fullPath
      removeRange(index, index + 1)
      if (wasCurrent && tabsList.value.length > 0) {
        // The router reports its own failures; nothing more to do here.
        router.push(tabsList.value[tabsList.value.length - 1].fullPath).catch(() => {})
      }
    }

    function closeAllTabs() {
      removeRange(0, tabsList.value.length)
    }

    // Unload rule: without cacheTabs only the page in view survives a restart:
    // the current tab, or the first entry when the current route is hidden or
    // has no tab. An empty list stays empty.
    function unloadCut(list) {
      if (layoutSettingStore.layoutSetting.cacheTabs || list.length === 0) return list
      return [isHidden(currentRoute.value) ? list[0] : (getCurrentTab.value ?? list[0])]
    }

    function save() {
      safeLocalStorage.setItem(STORAGE_KEY, JSON.stringify({ tabsList: unloadCut(tabsList.value) }))
    }

    function onBeforeUnload() {
      const cut = unloadCut(tabsList.value)
      if (cut !== tabsList.value) tabsList.value = cut
      save() // at once: the page is going
    }
    window.addEventListener('beforeunload', onBeforeUnload)
    onScopeDispose(() => window.removeEventListener('beforeunload', onBeforeUnload))

    watch(
      [tabsList, () => currentRoute.value.fullPath, () => layoutSettingStore.layoutSetting.cacheTabs],
      save,
      { deep: true },
    )

    addTabs(currentRoute.value)
    watch(
      () => currentRoute.value.fullPath,
      () => addTabs(currentRoute.value),
    )

    return {
      tabsList,
      getTabsList,
      getCurrentTab,
      addTabs,
      closeLeftTabs,
      closeRightTabs,
      closeOtherTabs,
      closeCurrentTab,
      closeAllTabs,
    }
  },
  {
    // The plug-in reads the saved list back; the store writes it itself (save).
    persist: {
      pick: ['tabsList'],
      storage: { getItem: (key) => safeLocalStorage.getItem(key), setItem: () => {} },
      afterHydrate: ({ store }) => {
        const clean = sanitizeSaved(store.tabsList)
        if (clean.length !== store.tabsList?.length || !Array.isArray(store.tabsList)) store.tabsList = clean
      },
    },
  },
)
