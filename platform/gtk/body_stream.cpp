// An answer body of the native HTTP client as a stream the web engine reads without a thread: a
// pollable input stream over HttpService::BodyReader, woken through an eventfd whenever the
// transfer moves on.
#include <gio/gio.h>
#include <glib-unix.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "shell_internal.hpp"

namespace qv::gtk {
namespace {

// GObject allocates this struct and runs no C++ constructors or destructors on it, so the reader
// is a raw pointer that drop_reader deletes. The parent instance must stay the first member for
// GObject's casts to work.
struct BodyStream {
  GInputStream parent_instance;
  HttpService::BodyReader* reader;  // null once closed
  // An eventfd whose count is above zero when there may be news. It outlives closing and goes only
  // in finalize, so a source or poll still watching it keeps a valid descriptor.
  int ready_fd;
};

struct BodyStreamClass {
  GInputStreamClass parent_class;
};

GType body_stream_get_type();
void body_stream_pollable_init(GPollableInputStreamInterface* iface);

G_DEFINE_TYPE_WITH_CODE(BodyStream, body_stream, G_TYPE_INPUT_STREAM,
                        G_IMPLEMENT_INTERFACE(G_TYPE_POLLABLE_INPUT_STREAM, body_stream_pollable_init))

BodyStream* as_body(gpointer p) { return G_TYPE_CHECK_INSTANCE_CAST(p, body_stream_get_type(), BodyStream); }

void drain(int fd) {
  std::uint64_t count = 0;
  // One read takes the whole count and resets it to zero. On an empty eventfd the nonblocking read
  // fails with EAGAIN, which ends the loop; only an interrupted read is repeated.
  while (::read(fd, &count, sizeof count) < 0 && errno == EINTR) {
  }
}

void drop_reader(BodyStream* self) {
  delete self->reader;  // clears its wake-up call before the eventfd goes
  // Set to null so that closing and then finalizing deletes the reader once.
  self->reader = nullptr;
}

gssize read_nonblocking(GPollableInputStream* stream, void* buffer, gsize count, GError** error) {
  BodyStream* self = as_body(stream);
  if (self->reader == nullptr) {
    g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_CLOSED, "the stream is closed");
    return -1;
  }
  // Drained before looking, so that news after the look wakes the next wait.
  drain(self->ready_fd);
  std::size_t got = 0;
  std::string failure;
  switch (self->reader->read(static_cast<char*>(buffer), count, got, failure)) {
    case HttpService::BodyReader::State::Bytes:
      return static_cast<gssize>(got);
    case HttpService::BodyReader::State::End:
      return 0;
    case HttpService::BodyReader::State::Wait:
      g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK, "nothing has arrived yet");
      return -1;
    case HttpService::BodyReader::State::Failed:
      // The literal variant, because a percent sign in the failure text must not be taken as a
      // format.
      g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_FAILED, failure.c_str());
      return -1;
  }
  return -1;
}

gboolean is_readable(GPollableInputStream* stream) {
  BodyStream* self = as_body(stream);
  // A closed stream counts as readable, so a waiting caller goes on to read and gets the closed
  // error instead of waiting for good.
  return self->reader == nullptr || self->reader->ready();
}

GSource* create_source(GPollableInputStream* stream, GCancellable* cancellable) {
  BodyStream* self = as_body(stream);
  GSource* ready = g_unix_fd_source_new(self->ready_fd, G_IO_IN);
  GSource* source = g_pollable_source_new_full(stream, ready, cancellable);
  // The pollable source holds its own reference to the child source.
  g_source_unref(ready);
  return source;
}

gboolean can_poll(GPollableInputStream*) { return TRUE; }

// The blocking read: waits on the eventfd (and the cancellable) while nothing has arrived.
gssize read_blocking(GInputStream* stream, void* buffer, gsize count, GCancellable* cancellable, GError** error) {
  BodyStream* self = as_body(stream);
  for (;;) {
    if (g_cancellable_set_error_if_cancelled(cancellable, error)) return -1;
    GError* local = nullptr;
    gssize n = read_nonblocking(G_POLLABLE_INPUT_STREAM(stream), buffer, count, &local);
    // Bytes, the end of the stream (0) and real errors are final; only "would block" leads to
    // another wait.
    if (n >= 0 || !g_error_matches(local, G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK)) {
      if (local != nullptr) g_propagate_error(error, local);
      return n;
    }
    g_error_free(local);
    GPollFD fds[2] = {{self->ready_fd, G_IO_IN, 0}, {-1, 0, 0}};
    // False for a null cancellable, and then only the eventfd is polled.
    int n_fds = g_cancellable_make_pollfd(cancellable, &fds[1]) ? 2 : 1;
    // Waits without a time limit. News that came after the read above drained the eventfd has
    // raised its count again, so the poll returns at once.
    g_poll(fds, n_fds, -1);
    // Must pair with each successful g_cancellable_make_pollfd.
    if (n_fds == 2) g_cancellable_release_fd(cancellable);
  }
}

gboolean close_stream(GInputStream* stream, GCancellable*, GError**) {
  drop_reader(as_body(stream));
  return TRUE;
}

void finalize(GObject* object) {
  BodyStream* self = as_body(object);
  // The reader goes first because its wake-up call writes to the descriptor, whose number could
  // belong to another file once closed.
  drop_reader(self);
  if (self->ready_fd >= 0) ::close(self->ready_fd);
  G_OBJECT_CLASS(body_stream_parent_class)->finalize(object);
}

// No async read is set: GIO's default one sees can_poll and uses read_nonblocking with
// create_source, not a thread around read_fn.
void body_stream_class_init(BodyStreamClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = finalize;
  G_INPUT_STREAM_CLASS(klass)->read_fn = read_blocking;
  G_INPUT_STREAM_CLASS(klass)->close_fn = close_stream;
}

void body_stream_pollable_init(GPollableInputStreamInterface* iface) {
  iface->can_poll = can_poll;
  iface->is_readable = is_readable;
  iface->create_source = create_source;
  iface->read_nonblocking = read_nonblocking;
}

void body_stream_init(BodyStream* self) {
  self->reader = nullptr;
  // 0 is a valid descriptor, so -1 marks that there is none to close.
  self->ready_fd = -1;
}

}  // namespace

// Takes over the reader, which must not be null, and returns a stream the caller owns, or null
// when no eventfd can be made.
GInputStream* body_input_stream(std::unique_ptr<HttpService::BodyReader> reader) {
  int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd < 0) return nullptr;  // the reader goes, and the body with it
  auto* self = static_cast<BodyStream*>(g_object_new(body_stream_get_type(), nullptr));
  self->ready_fd = fd;
  self->reader = reader.release();
  // Captures only the descriptor, so the wake-up call holds no reference that would keep the
  // stream alive.
  self->reader->on_ready([fd] {
    std::uint64_t one = 1;
    while (::write(fd, &one, sizeof one) < 0 && errno == EINTR) {
    }
  });
  return G_INPUT_STREAM(self);
}

}  // namespace qv::gtk
