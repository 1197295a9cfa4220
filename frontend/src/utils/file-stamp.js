// The host's file stamps (KivoApp.FileStamp): "<seconds>.<nanoseconds>:<size>:
// <device>:<inode>" of a regular file, "" when there is none (the file is
// gone, or a folder or device). Pure; any thread.

/**
 * The file size a stamp records, or `unknown` (NaN unless given) for ""
 * (no regular file), undefined or null, or any other form: a stamp must have
 * its four fields and a size of decimal digits only.
 */
export function stampSize(stamp, unknown = NaN) {
  const parts = String(stamp ?? '').split(':')
  return parts.length === 4 && /^\d+$/.test(parts[1]) ? Number(parts[1]) : unknown
}
