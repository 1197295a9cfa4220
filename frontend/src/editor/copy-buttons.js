// The copy button of each code block in a large document's preview. The
// editor sets up the buttons it finds in its preview after each rendering;
// chunks of a large document enter the preview later (chunk-view.js), so their
// buttons are set up here the same way: a click copies the block's code (the
// shown tab's, for code tabs) and the button says so for 1.5 s.
import copy from '@vavt/copy2clipboard'

// The editor's texts for its zh-CN language (the Markdown view's language).
const TEXTS = { text: '复制代码', successTips: '已复制！', failTips: '复制失败！' }

/** Sets up the copy buttons of code blocks in `nodes` not set up yet. Page thread only. */
export function setUpCopyButtons(nodes) {
  for (const node of nodes) {
    if (node.nodeType !== Node.ELEMENT_NODE) continue
    const blocks = node.matches('.md-editor-code') ? [node] : node.querySelectorAll('.md-editor-code')
    for (const block of blocks) {
      const button = block.querySelector('.md-editor-copy-button:not([data-processed])')
      if (!button) continue
      let timer = -1
      button.onclick = (event) => {
        event.preventDefault()
        clearTimeout(timer)
        const code = (block.querySelector('input:checked + pre code') || block.querySelector('pre code')).textContent
        let tips = TEXTS.successTips
        copy(code || '')
          .catch(() => {
            tips = TEXTS.failTips
          })
          .finally(() => {
            if (button.dataset.isIcon) button.dataset.tips = tips
            else button.innerHTML = tips
            timer = window.setTimeout(() => {
              if (button.dataset.isIcon) button.dataset.tips = TEXTS.text
              else button.innerHTML = TEXTS.text
            }, 1500)
          })
      }
      button.setAttribute('data-processed', 'true')
    }
  }
}
