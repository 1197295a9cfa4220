// English catalogue: the texts the page shows, and the design system's own texts.
import antdLocale from 'ant-design-vue/es/locale/en_US'

export const message = {
  layout: {
    multipleTab: {
      reload: 'Refresh current',
      close: 'Close current',
      closeLeft: 'Close Left',
      closeRight: 'Close Right',
      closeOther: 'Close Other',
      closeAll: 'Close All',
    },
  },
}

export default { message, antdLocale }
