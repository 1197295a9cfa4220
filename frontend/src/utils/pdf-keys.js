// Keys of the PDF view's zoom.

// Returns what a key press asks of the zoom: 'in' for Ctrl+plus (also
// Ctrl+= and the keypad's plus, with or without Shift), 'out' for
// Ctrl+minus, 'reset' for Ctrl+0, or null for any other key. Alt and Meta
// combinations are left to others.
export function zoomKey(event) {
  if (!event.ctrlKey || event.altKey || event.metaKey) return null
  const { key, code } = event
  if (key === '+' || key === '=' || code === 'NumpadAdd' || code === 'Equal') return 'in'
  if (key === '-' || key === '_' || code === 'NumpadSubtract' || code === 'Minus') return 'out'
  if (key === '0' || code === 'Digit0' || code === 'Numpad0') return 'reset'
  return null
}
