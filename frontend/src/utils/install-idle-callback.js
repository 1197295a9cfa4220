// Imported first by the page's entry: installs the requestIdleCallback
// stand-in (see idle-callback.js) before any module that looks for it is
// evaluated.
import { installIdleCallback } from './idle-callback.js'

installIdleCallback()
