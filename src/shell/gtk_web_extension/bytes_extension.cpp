// WebKitGTK web process extension: hands a file's bytes to the page as one
// ArrayBuffer.
//
// WebKit's own loads (fetch from the loopback file endpoint) bring a body to
// the web process 8 KB per message; a 100 MB document then takes seconds of
// both processes' time. Instead the window process opens the file and sends
// its descriptor in one user message ("kivo-bytes"); this extension, loaded
// into every web process of the view (shell_gtk.cpp points the web context at
// the folder beside the executable that holds it), makes an ArrayBuffer of
// the file's size in the page's main world, reads the descriptor into it
// through a small staging buffer and calls the page's `window.__kivoBytes(id,
// buffer)`. The buffer is an ordinary one of the page: detaching it
// (`transfer(0)`) frees its memory at once, else the page's garbage collector
// frees it like any other.
//
// Message "kivo-bytes": parameters "(d)" (the request id the page chose), and
// one descriptor in its fd list, opened for reading. The reply ("kivo-bytes")
// carries "(bs)": true and "" once the page's function has run with the
// buffer; false and a reason when the descriptor could not be read, the page
// has no such function, or the function threw. The file's bytes never appear
// in the reason.
//
// Threads: everything here runs on the web process's main thread (WebKit
// calls the signal handlers there), which is also the page's script thread.
#include <fcntl.h>
#include <gio/gunixfdlist.h>
#include <jsc/jsc.h>
#include <sys/stat.h>
#include <unistd.h>
#include <webkit2/webkit-web-extension.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

namespace {

constexpr const char* kMessageName = "kivo-bytes";
constexpr const char* kPageFunction = "__kivoBytes";

void Reply(WebKitUserMessage* message, bool ok, const std::string& reason) {
  WebKitUserMessage* reply =
      webkit_user_message_new(kMessageName, g_variant_new("(bs)", ok, reason.c_str()));
  webkit_user_message_send_reply(message, reply);  // sinks `reply`
}

// Bytes read at a time into the staging buffer (see ReadIntoArrayBuffer).
constexpr size_t kStageBytes = 4u << 20;

// The result of a method call just made in `context` (`result`, a new
// reference), or null with `*reason` naming `what` when it threw.
JSCValue* Checked(JSCContext* context, JSCValue* result, const char* what, std::string* reason) {
  if (JSCException* exception = jsc_context_get_exception(context)) {
    *reason = std::string(what) + ": " + jsc_exception_get_message(exception);
    jsc_context_clear_exception(context);
    if (result) g_object_unref(result);
    return nullptr;
  }
  if (!result) *reason = std::string(what) + " failed";
  return result;
}

// `new ArrayBuffer(size)` in `context`, or null with `*reason`.
JSCValue* NewArrayBuffer(JSCContext* context, size_t size, std::string* reason) {
  JSCValue* constructor = jsc_context_get_value(context, "ArrayBuffer");
  JSCValue* buffer = jsc_value_is_constructor(constructor)
                         ? jsc_value_constructor_call(constructor, G_TYPE_DOUBLE,
                                                      static_cast<double>(size), G_TYPE_NONE)
                         : nullptr;
  g_object_unref(constructor);
  if (JSCException* exception = jsc_context_get_exception(context)) {
    *reason = std::string("no ArrayBuffer of ") + std::to_string(size) +
              " bytes: " + jsc_exception_get_message(exception);
    jsc_context_clear_exception(context);
    if (buffer) g_object_unref(buffer);
    return nullptr;
  }
  if (!buffer || !jsc_value_is_array_buffer(buffer)) {
    if (buffer) g_object_unref(buffer);
    *reason = "no ArrayBuffer of " + std::to_string(size) + " bytes";
    return nullptr;
  }
  return buffer;
}

// `new Uint8Array(buffer)`, or null with `*reason`.
JSCValue* NewByteView(JSCContext* context, JSCValue* buffer, std::string* reason) {
  JSCValue* constructor = jsc_context_get_value(context, "Uint8Array");
  JSCValue* view = jsc_value_is_constructor(constructor)
                       ? jsc_value_constructor_call(constructor, JSC_TYPE_VALUE, buffer,
                                                    G_TYPE_NONE)
                       : nullptr;
  g_object_unref(constructor);
  if (JSCException* exception = jsc_context_get_exception(context)) {
    *reason = std::string("no Uint8Array: ") + jsc_exception_get_message(exception);
    jsc_context_clear_exception(context);
    if (view) g_object_unref(view);
    return nullptr;
  }
  if (!view) *reason = "no Uint8Array";
  return view;
}

// Reads `fd` (a regular file) from its start into a new ArrayBuffer of
// `context`: at most the size the file has now, as the host's own reads do,
// so a file that grows meanwhile cannot make the read go on (the stamp the
// page compares afterwards tells whether it changed).
//
// The buffer handed over must stay an ordinary one the page can detach
// (ArrayBuffer.prototype.transfer), which gives its memory back at once: a
// buffer whose memory this process has taken a pointer to is pinned by the
// script engine for good, so that the page's transfer copies it (100 MB more)
// and the original lives until a collection. So the file is read into a
// small staging buffer (the one pinned) and each piece is copied into the
// page's buffer by the page's own `Uint8Array.prototype.set`. (The engine
// keeps typed-array memory in a region of its own and refuses to wrap
// memory allocated elsewhere in this process, so the buffer is always made
// by the page's constructors.) On success returns the buffer (a new
// reference); on failure returns null with `*reason`.
JSCValue* ReadIntoArrayBuffer(JSCContext* context, int fd, std::string* reason) {
  struct stat st;
  if (fstat(fd, &st) != 0) {
    *reason = std::string("stat: ") + std::strerror(errno);
    return nullptr;
  }
  if (!S_ISREG(st.st_mode)) {
    *reason = "not a regular file";
    return nullptr;
  }
  const size_t size = static_cast<size_t>(st.st_size);
  JSCValue* buffer = NewArrayBuffer(context, size, reason);
  if (!buffer) return nullptr;
  if (size == 0) return buffer;
  const size_t stage_size = size < kStageBytes ? size : kStageBytes;
  JSCValue* view = NewByteView(context, buffer, reason);
  JSCValue* stage = view ? NewArrayBuffer(context, stage_size, reason) : nullptr;
  JSCValue* stage_view = stage ? NewByteView(context, stage, reason) : nullptr;
  gsize stage_capacity = 0;
  auto* stage_data =
      stage_view ? static_cast<char*>(jsc_value_array_buffer_get_data(stage, &stage_capacity))
                 : nullptr;
  size_t got = 0;
  bool failed = stage_data == nullptr || stage_capacity < stage_size;
  if (stage_view && failed) *reason = "no staging buffer";
  while (!failed && got < size) {
    // One piece: as much of the rest as the staging buffer holds.
    const size_t want = size - got < stage_size ? size - got : stage_size;
    size_t filled = 0;
    while (filled < want) {
      ssize_t n = pread(fd, stage_data + filled, want - filled, static_cast<off_t>(got + filled));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        *reason = std::string("read: ") + std::strerror(errno);
        failed = true;
        break;
      }
      if (n == 0) break;  // the file shrank since it was looked at
      filled += static_cast<size_t>(n);
    }
    if (failed || filled == 0) break;
    // view.set(stage_view, got), or its first `filled` bytes at the end.
    JSCValue* piece =
        filled == stage_size
            ? JSC_VALUE(g_object_ref(stage_view))
            : Checked(context,
                      jsc_value_object_invoke_method(stage_view, "subarray", G_TYPE_DOUBLE, 0.0,
                                                     G_TYPE_DOUBLE, static_cast<double>(filled),
                                                     G_TYPE_NONE),
                      "subarray", reason);
    JSCValue* done =
        piece ? Checked(context,
                        jsc_value_object_invoke_method(view, "set", JSC_TYPE_VALUE, piece,
                                                       G_TYPE_DOUBLE, static_cast<double>(got),
                                                       G_TYPE_NONE),
                        "set", reason)
              : nullptr;
    if (piece) g_object_unref(piece);
    if (!done) {
      failed = true;
      break;
    }
    g_object_unref(done);
    got += filled;
    if (filled < want) break;
  }
  if (stage_view) g_object_unref(stage_view);
  if (stage) g_object_unref(stage);
  if (view) g_object_unref(view);
  if (failed || !view) {
    g_object_unref(buffer);
    return nullptr;
  }
  if (got < size) {
    // Only the bytes read (a copy; rare: the file is being written).
    JSCValue* part = jsc_value_object_invoke_method(buffer, "slice", G_TYPE_DOUBLE, 0.0,
                                                    G_TYPE_DOUBLE, static_cast<double>(got),
                                                    G_TYPE_NONE);
    g_object_unref(buffer);
    buffer = part;
    if (!buffer || !jsc_value_is_array_buffer(buffer)) {
      jsc_context_clear_exception(context);
      if (buffer) g_object_unref(buffer);
      *reason = "no ArrayBuffer of " + std::to_string(got) + " bytes";
      return nullptr;
    }
  }
  return buffer;
}

// Reads `fd` into an ArrayBuffer of the page of `page` and hands it to the
// page's function. Returns "" once the function returned, else the reason.
std::string DeliverToPage(WebKitWebPage* page, double id, int fd) {
  // The main frame's context is the page's own world (WebKitGTK 2.50 marks
  // the frame API deprecated, with no replacement in this API version).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  WebKitFrame* frame = webkit_web_page_get_main_frame(page);
#pragma GCC diagnostic pop
  JSCContext* context = frame ? webkit_frame_get_js_context(frame) : nullptr;
  if (!context) return "the page has no script context";
  std::string reason;
  JSCValue* function = jsc_context_get_value(context, kPageFunction);
  if (!jsc_value_is_function(function)) {
    reason = "the page does not take bytes";
  } else if (JSCValue* buffer = ReadIntoArrayBuffer(context, fd, &reason)) {
    JSCValue* id_value = jsc_value_new_number(context, id);
    JSCValue* result = jsc_value_function_call(function, JSC_TYPE_VALUE, id_value, JSC_TYPE_VALUE,
                                               buffer, G_TYPE_NONE);
    if (JSCException* exception = jsc_context_get_exception(context)) {
      reason = std::string("the page's function threw: ") + jsc_exception_get_message(exception);
      jsc_context_clear_exception(context);
    }
    if (result) g_object_unref(result);
    g_object_unref(id_value);
    g_object_unref(buffer);
  }
  g_object_unref(function);
  g_object_unref(context);
  return reason;
}

gboolean OnUserMessage(WebKitWebPage* page, WebKitUserMessage* message, gpointer) {
  if (g_strcmp0(webkit_user_message_get_name(message), kMessageName) != 0) return FALSE;
  GVariant* params = webkit_user_message_get_parameters(message);
  GUnixFDList* fds = webkit_user_message_get_fd_list(message);
  if (!params || !g_variant_is_of_type(params, G_VARIANT_TYPE("(d)")) || !fds ||
      g_unix_fd_list_get_length(fds) != 1) {
    Reply(message, false, "malformed request");
    return TRUE;
  }
  double id = 0;
  g_variant_get(params, "(d)", &id);
  GError* error = nullptr;
  int fd = g_unix_fd_list_get(fds, 0, &error);  // a duplicate, ours to close
  if (fd < 0) {
    Reply(message, false, std::string("no descriptor: ") + (error ? error->message : "?"));
    if (error) g_error_free(error);
    return TRUE;
  }
  std::string reason = DeliverToPage(page, id, fd);
  close(fd);
  Reply(message, reason.empty(), reason);
  return TRUE;
}

void OnPageCreated(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
  g_signal_connect(page, "user-message-received", G_CALLBACK(OnUserMessage), nullptr);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension* extension) {
  g_signal_connect(extension, "page-created", G_CALLBACK(OnPageCreated), nullptr);
}
