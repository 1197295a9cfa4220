// The words shown in a Word or Excel view whose file could not be shown. The
// renderers report a failure as a failed response, an HTTP status (0 when the
// request itself failed) or an exception; the reason says which, in the
// user's terms, followed by the library's own words where it gave any.

// What the file endpoint's statuses mean for the file asked for.
const STATUS_TEXT = {
  0: '无法连接本地文件服务',
  403: '没有读取该文件的权限',
  404: '文件不存在或已被删除',
  413: '文件太大',
}

/**
 * The reason a renderer failed, as one line of text. `failure` is what the
 * renderer emitted; `kindName` names the kind of document ("Word 文档").
 */
export function failureReason(failure, kindName) {
  const status = typeof failure === 'number' ? failure : typeof failure?.status === 'number' ? failure.status : null
  if (status !== null) {
    const text = STATUS_TEXT[status] ?? '读取文件失败'
    return status > 0 ? `${text}（HTTP ${status}）` : text
  }
  const detail = String(failure?.message ?? failure ?? '').trim()
  // The endpoint answers a file it cannot read with an empty body.
  if (/data length = 0\b/.test(detail)) return '文件为空，或已不存在、无法读取'
  const base = `文件已损坏、受密码保护或不是有效的${kindName}`
  // The zip reader's words add nothing to "damaged" (and carry a web address).
  if (!detail || /central directory|corrupted zip|zip file/i.test(detail)) return base
  return `${base}（${detail}）`
}

/** The whole message a failed view shows: what could not be opened and why. */
export function failureText(failure, kindName) {
  return `无法显示此${kindName}：${failureReason(failure, kindName)}`
}
