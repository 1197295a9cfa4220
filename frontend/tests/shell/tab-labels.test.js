import { describe, expect, it } from 'vitest'
import { tabLabels } from '@/utils/tab-labels.js'

// A tab entry as the store records it for the document at `path`.
function tab(path) {
  const file = path.split(/[\\/]/).pop()
  const dot = file.lastIndexOf('.')
  const ext = file.slice(dot + 1)
  const tabName = file.slice(0, dot)
  return { fullPath: `/${ext}/${encodeURIComponent(path)}/${tabName}`, name: ext, params: { name: path, tabName } }
}

function labelsOf(paths) {
  const entries = paths.map(tab)
  const labels = tabLabels(entries)
  return entries.map((e) => labels.get(e.fullPath))
}

describe('tab labels', () => {
  it.each([
    ['unique names stay as they are', ['/x/a/notes.md', '/x/b/data.json'], ['notes', 'data']],
    ['sibling folders', ['/x/a/data.json', '/x/b/data.json'], ['data — a/', 'data — b/']],
    ['same last folder', ['/p/a/data.json', '/q/a/data.json'], ['data — p/a/', 'data — q/a/']],
    [
      'one folder ends the other',
      ['/a/data.json', '/x/a/data.json'],
      ['data — /a/', 'data — x/a/'],
    ],
    ['same folder, other extension', ['/x/data.json', '/x/data.md'], ['data.json', 'data.md']],
    [
      'three sibling folders',
      ['/x/a/data.json', '/x/b/data.json', '/x/c/data.json'],
      ['data — a/', 'data — b/', 'data — c/'],
    ],
    [
      'Windows paths keep their separator',
      ['C:\\docs\\a\\data.json', 'C:\\docs\\b\\data.json'],
      ['data — a\\', 'data — b\\'],
    ],
    [
      'a dotted stem',
      ['/x/a/notes.final.md', '/x/b/notes.final.md', '/x/b/notes.md'],
      ['notes.final — a/', 'notes.final — b/', 'notes'],
    ],
  ])('%s', (_title, paths, expected) => {
    expect(labelsOf(paths)).toEqual(expected)
  })

  it('gives every open file a distinct label', () => {
    const paths = [
      '/srv/2024/q1/data.json',
      '/srv/2024/q2/data.json',
      '/srv/2023/q1/data.json',
      '/home/me/data.json',
      '/home/me/data.md',
      '/data.json',
    ]
    const labels = labelsOf(paths)
    expect(new Set(labels).size).toBe(paths.length)
    expect(labels[0]).toBe('data — 2024/q1/')
    expect(labels[2]).toBe('data — 2023/q1/')
  })

  it('leaves pages without a file name alone and keeps entries as they were', () => {
    const start = { fullPath: '/', name: 'index', params: {} }
    const a = tab('/x/a/data.json')
    const b = tab('/x/b/data.json')
    const before = JSON.stringify([start, a, b])
    const labels = tabLabels([start, a, b])
    expect(labels.get('/')).toBe('')
    expect(labels.get(a.fullPath)).toBe('data — a/')
    // The entries (route and stored list) keep the full path and tabName.
    expect(JSON.stringify([start, a, b])).toBe(before)
  })
})
