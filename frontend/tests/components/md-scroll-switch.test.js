import { describe, expect, it } from 'vitest'
import { mount } from '@vue/test-utils'
import MdScrollSwitch from '@/components/md-scroll-switch.vue'

describe('MdScrollSwitch', () => {
  it("has the classes of the editor's own footer switch, checked or not", async () => {
    const wrapper = mount(MdScrollSwitch, { props: { checked: true } })
    expect(wrapper.find('.md-editor-footer-item > label.md-editor-footer-label').text()).toBe('同步滚动')
    expect(wrapper.find('.md-editor-footer-item > .md-editor-checkbox').classes()).toContain('md-editor-checkbox-checked')
    await wrapper.setProps({ checked: false })
    expect(wrapper.find('.md-editor-checkbox').classes()).not.toContain('md-editor-checkbox-checked')
  })

  it.each([
    ['the box', '.md-editor-checkbox', true, false],
    ['the label', '.md-editor-footer-label', false, true],
  ])('a click on %s asks for the other state', async (_, selector, checked, next) => {
    const wrapper = mount(MdScrollSwitch, { props: { checked } })
    await wrapper.find(selector).trigger('click')
    expect(wrapper.emitted('change')).toEqual([[next]])
  })

  it('asks nothing while disabled, and shows nothing while hidden', async () => {
    const disabled = mount(MdScrollSwitch, { props: { checked: true, disabled: true } })
    await disabled.find('.md-editor-checkbox').trigger('click')
    expect(disabled.emitted('change')).toBeUndefined()
    expect(disabled.find('.md-editor-footer-item').classes()).toContain('md-editor-disabled')
    const hidden = mount(MdScrollSwitch, { props: { checked: true, hidden: true } })
    expect(hidden.find('.md-editor-footer-item').exists()).toBe(false)
  })
})
