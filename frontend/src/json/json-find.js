// Find in a JSON tree by its data, not its drawn rows (the large tree draws
// only the rows in view, and a collapsed branch draws none of its members).
// A match is a node whose key or shown value holds the query; stepping to it
// expands the branches above it and scrolls its row into view.
import { foldText } from '@/composables/use-find.js'
import { childPath } from './tree-rows.js'
import { isLazy } from './lazy-json.js'

function isContainer(value) {
  return value !== null && typeof value === 'object'
}

// The value's text as the tree shows it (strings without their quotes).
function valueText(value) {
  return typeof value === 'string' ? value : String(value)
}

/**
 * Every node of `value` whose key or scalar value contains `query`, in the
 * tree's row order: [{ path, keys }] where `keys` are the member names and
 * array indexes from the root down to the node and `path` its tree path
 * ("root.a[3]"). Walks without recursion, so depth is no limit. `value` may
 * be a large document's index (lazy-json.js): its members are parsed one by
 * one (those not in its cache are dropped after the look).
 */
export function findNodes(value, query, { matchCase = false, rootPath = 'root' } = {}) {
  const out = []
  if (!query) return out
  const needle = foldText(query, matchCase)
  const holds = (text) => foldText(text, matchCase).includes(needle)
  // Each node links to its parent; path and keys are built for matches only,
  // so a deep value costs no more than a wide one.
  const found = (node) => {
    const keys = []
    for (let n = node; n.parent; n = n.parent) keys.push(n.key)
    keys.reverse()
    let path = rootPath
    for (const k of keys) path = childPath(path, k)
    out.push({ path, keys })
  }
  if (!isLazy(value)) {
    walk({ value, key: undefined, parent: null }, holds, found)
    return out
  }
  const root = { value: null, key: undefined, parent: null }
  for (let i = 0; i < value.count; i++) {
    walk({ value: value.member(i, false), key: value.keyOf(i), parent: root }, holds, found)
  }
  return out
}

// Reports each node from `start` down whose key or scalar value `holds` the
// query to `found`, in the tree's row order.
function walk(start, holds, found) {
  // Members are pushed in reverse, so they come off in the tree's order.
  const stack = [start]
  while (stack.length) {
    const node = stack.pop()
    const v = node.value
    const keyHit = typeof node.key === 'string' && holds(node.key)
    if (!isContainer(v)) {
      if (keyHit || holds(valueText(v))) found(node)
      continue
    }
    if (keyHit) found(node)
    if (Array.isArray(v)) {
      for (let i = v.length - 1; i >= 0; i--) stack.push({ value: v[i], key: i, parent: node })
    } else {
      const names = Object.keys(v)
      for (let i = names.length - 1; i >= 0; i--) stack.push({ value: v[names[i]], key: names[i], parent: node })
    }
  }
}

/** Paths of the branches above the node reached by `keys` (root first). */
export function ancestorPaths(keys, rootPath = 'root') {
  const paths = [rootPath]
  let path = rootPath
  for (let i = 0; i < keys.length - 1; i++) {
    path = childPath(path, keys[i])
    paths.push(path)
  }
  return paths
}

/**
 * Row index of the node reached by `keys` in a tree measured with `counts`
 * (see tree-rows.js `measure`) where its ancestors are expanded: the rows
 * of the branches and earlier members above it.
 */
export function rowIndexOf(value, keys, counts) {
  const rowsOf = (v) => (isContainer(v) ? counts.get(v) ?? 1 : 1)
  let index = 0
  let node = value
  for (const key of keys) {
    index += 1 // the branch's opening row
    if (Array.isArray(node)) {
      for (let i = 0; i < key; i++) index += rowsOf(node[i])
    } else {
      for (const k of Object.keys(node)) {
        if (k === key) break
        index += rowsOf(node[k])
      }
    }
    node = node[key]
  }
  return index
}
