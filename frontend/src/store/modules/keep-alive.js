// Names of the view components that the view area keeps alive when their page
// is left. Nothing is kept unless a view adds its own component name here;
// the view area then keeps one instance per open tab (see utils/page-views.js)
// and drops it when that tab closes or is reloaded.
import { defineStore } from 'pinia'

export const useKeepAliveStore = defineStore('keep-alive', {
  state: () => ({ list: [] }),
  actions: {
    /** Appends a name, or each non-empty name of a list, that is not in `list` yet. */
    add(names) {
      if (Array.isArray(names)) {
        for (const name of names) {
          if (name && !this.list.includes(name)) this.list.push(name)
        }
      } else if (!this.list.includes(names)) {
        this.list.push(names)
      }
    },
    /** Drops every occurrence of a name or of each name of a list. */
    remove(names) {
      const drop = new Set(Array.isArray(names) ? names : [names])
      this.list = this.list.filter((name) => !drop.has(name))
    },
    clear() {
      this.list = []
    },
  },
})
