import { describe, expect, it, vi } from 'vitest'

const copied = []
vi.mock('@vavt/copy2clipboard', () => ({ default: (text) => (copied.push(text), Promise.resolve()) }))

const { setUpCopyButtons } = await import('@/editor/copy-buttons.js')

function block(code) {
  const t = document.createElement('template')
  t.innerHTML = `<details class="md-editor-code"><summary class="md-editor-code-head"><span class="md-editor-copy-button" data-tips="复制代码">复制代码</span></summary><pre><code>${code}</code></pre></details>`
  return Array.from(t.content.childNodes)
}

describe('setUpCopyButtons', () => {
  it('copies the block code on click and says so, once per button', async () => {
    vi.useFakeTimers()
    const nodes = block('let a = 1')
    const wrapper = document.createElement('div')
    wrapper.append(...block('inner'))
    setUpCopyButtons([...nodes, wrapper])
    setUpCopyButtons(nodes) // a second set-up leaves the first handler
    const button = nodes[0].querySelector('.md-editor-copy-button')
    expect(button.getAttribute('data-processed')).toBe('true')
    button.click()
    await vi.runAllTicks()
    await Promise.resolve()
    await Promise.resolve()
    expect(copied).toEqual(['let a = 1'])
    expect(button.innerHTML).toBe('已复制！')
    vi.advanceTimersByTime(1500)
    expect(button.innerHTML).toBe('复制代码')
    wrapper.querySelector('.md-editor-copy-button').click()
    await Promise.resolve()
    expect(copied).toEqual(['let a = 1', 'inner'])
    vi.useRealTimers()
  })
})
