import { afterEach, describe, expect, it, vi } from 'vitest'
import { defineStore } from 'pinia'
import { installedStore, settle } from './shell-setup.js'

const useProbe = defineStore('probe', {
  state: () => ({
    settings: { theme: 'dark', nested: { a: 1, b: 2 }, flags: [true, false] },
    list: [1, 2, 3],
    count: 1,
    label: 'x',
  }),
  persist: true,
})
const useQuiet = defineStore('quiet', { state: () => ({ n: 1 }) })

function freshProbe(saved) {
  localStorage.clear()
  if (saved !== undefined) localStorage.setItem('__persisted__probe', saved)
  return useProbe(installedStore())
}

afterEach(() => vi.restoreAllMocks())

describe('persisted stores', () => {
  it('merges plain objects member by member and replaces everything else', () => {
    const probe = freshProbe(
      JSON.stringify({
        settings: { nested: { b: 9, c: 3 }, flags: [false], extra: 'kept' },
        list: [7],
        count: 5,
      }),
    )
    expect(probe.$state).toEqual({
      settings: { theme: 'dark', nested: { a: 1, b: 9, c: 3 }, flags: [false], extra: 'kept' },
      list: [7],
      count: 5,
      label: 'x',
    })
  })

  it('ignores a saved value that cannot be read as an object, without a word', () => {
    const error = vi.spyOn(console, 'error')
    const warn = vi.spyOn(console, 'warn')
    for (const saved of ['{broken', '[1,2]', '42', 'null', '"text"']) {
      expect(freshProbe(saved).$state.list).toEqual([1, 2, 3])
    }
    expect(error).not.toHaveBeenCalled()
    expect(warn).not.toHaveBeenCalled()
  })

  it('writes the state under "__persisted__" + id after each change', async () => {
    const probe = freshProbe()
    probe.count = 2
    probe.settings.nested.a = 4
    await settle()
    expect(JSON.parse(localStorage.getItem('__persisted__probe'))).toMatchObject({
      count: 2,
      settings: { nested: { a: 4 } },
    })
  })

  it('keeps stores without persistence out of storage', async () => {
    localStorage.clear()
    const quiet = useQuiet(installedStore())
    quiet.n = 2
    await settle()
    expect(localStorage.length).toBe(0)
  })

  it('stays silent when storage refuses reads and writes', async () => {
    vi.spyOn(Storage.prototype, 'getItem').mockImplementation(() => {
      throw new Error('denied')
    })
    vi.spyOn(Storage.prototype, 'setItem').mockImplementation(() => {
      throw new Error('quota')
    })
    const error = vi.spyOn(console, 'error')
    const probe = useProbe(installedStore())
    probe.count = 3
    await settle()
    expect(probe.count).toBe(3)
    expect(error).not.toHaveBeenCalled()
  })
})
