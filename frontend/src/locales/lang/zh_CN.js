// Chinese catalogue: the texts the page shows, and the design system's own texts.
import antdLocale from 'ant-design-vue/es/locale/zh_CN'

export const message = {
  layout: {
    multipleTab: {
      reload: '重新加载',
      close: '关闭标签页',
      closeLeft: '关闭左侧标签页',
      closeRight: '关闭右侧标签页',
      closeOther: '关闭其它标签页',
      closeAll: '关闭全部标签页',
    },
  },
}

export default { message, antdLocale }
