/* The floor of a Wayland window: a bare libwayland-client program with an
 * xdg_toplevel of the program's size (466 x 351) that puts one CPU-filled
 * frame over wl_shm after the first configure and then waits, doing
 * nothing, until the compositor asks it to close (xdg_toplevel.close) or a
 * SIGTERM ends it (the default action: there is nothing to put away).
 * Benchmarks measure the program's Wayland window beside it.
 *
 * A measuring tool, not the product: it waits on the compositor without a
 * bound and gives up (status 1) on anything unexpected. */
#define _GNU_SOURCE
#include <stdint.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>

#include "xdg-shell-client-protocol.h"

enum { WIDTH = 466, HEIGHT = 351, STRIDE = WIDTH * 4 };

struct state {
  struct wl_compositor* compositor;
  struct wl_shm* shm;
  struct xdg_wm_base* wm_base;
  struct wl_surface* surface;
  struct wl_buffer* buffer;
  int failed;
  int closed;
};

static void global(void* data, struct wl_registry* registry, uint32_t name, const char* interface,
                   uint32_t version) {
  struct state* s = data;
  (void)version;
  if (strcmp(interface, wl_compositor_interface.name) == 0) {
    s->compositor = wl_registry_bind(registry, name, &wl_compositor_interface, 4);
  } else if (strcmp(interface, wl_shm_interface.name) == 0) {
    s->shm = wl_registry_bind(registry, name, &wl_shm_interface, 1);
  } else if (strcmp(interface, xdg_wm_base_interface.name) == 0) {
    s->wm_base = wl_registry_bind(registry, name, &xdg_wm_base_interface, 1);
  }
}

static void global_remove(void* data, struct wl_registry* registry, uint32_t name) {
  (void)data, (void)registry, (void)name;
}

static const struct wl_registry_listener registry_listener = {.global = global,
                                                             .global_remove = global_remove};

static void ping(void* data, struct xdg_wm_base* wm_base, uint32_t serial) {
  (void)data;
  xdg_wm_base_pong(wm_base, serial);
}

static const struct xdg_wm_base_listener wm_base_listener = {.ping = ping};

/* The one frame: a memfd of the frame's size, filled, handed over and
 * closed on this side; the mapping stays, as a program's buffer would. */
static struct wl_buffer* fill_frame(struct wl_shm* shm) {
  const size_t size = (size_t)STRIDE * HEIGHT;
  const int fd = memfd_create("bare-frame", MFD_CLOEXEC);
  if (fd < 0) return NULL;
  if (ftruncate(fd, (off_t)size) != 0) {
    close(fd);
    return NULL;
  }
  uint32_t* pixels = mmap(NULL, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (pixels == MAP_FAILED) {
    close(fd);
    return NULL;
  }
  for (size_t i = 0; i < size / 4; ++i) pixels[i] = 0xFFF4F6F8u;
  struct wl_shm_pool* pool = wl_shm_create_pool(shm, fd, (int32_t)size);
  close(fd);
  if (!pool) return NULL;
  struct wl_buffer* buffer =
      wl_shm_pool_create_buffer(pool, 0, WIDTH, HEIGHT, STRIDE, WL_SHM_FORMAT_XRGB8888);
  wl_shm_pool_destroy(pool);
  return buffer;
}

static void surface_configure(void* data, struct xdg_surface* xdg_surface, uint32_t serial) {
  struct state* s = data;
  xdg_surface_ack_configure(xdg_surface, serial);
  if (s->buffer) return;  /* the one frame is already there */
  s->buffer = fill_frame(s->shm);
  if (!s->buffer) {
    s->failed = 1;
    return;
  }
  wl_surface_attach(s->surface, s->buffer, 0, 0);
  wl_surface_damage_buffer(s->surface, 0, 0, WIDTH, HEIGHT);
  wl_surface_commit(s->surface);
}

static const struct xdg_surface_listener surface_listener = {.configure = surface_configure};

static void toplevel_configure(void* data, struct xdg_toplevel* toplevel, int32_t width,
                               int32_t height, struct wl_array* states) {
  (void)data, (void)toplevel, (void)width, (void)height, (void)states;  /* our size, always */
}

static void toplevel_close(void* data, struct xdg_toplevel* toplevel) {
  struct state* s = data;
  (void)toplevel;
  s->closed = 1;
}

/* Designated: later versions of the protocol add events a v1 object never gets. */
static const struct xdg_toplevel_listener toplevel_listener = {.configure = toplevel_configure,
                                                               .close = toplevel_close};

int main(void) {
  struct wl_display* display = wl_display_connect(NULL);
  if (!display) return 1;
  struct state s = {0};
  struct wl_registry* registry = wl_display_get_registry(display);
  if (!registry || wl_registry_add_listener(registry, &registry_listener, &s) != 0) return 1;
  if (wl_display_roundtrip(display) < 0 || !s.compositor || !s.shm || !s.wm_base) return 1;
  if (xdg_wm_base_add_listener(s.wm_base, &wm_base_listener, &s) != 0) return 1;

  s.surface = wl_compositor_create_surface(s.compositor);
  struct xdg_surface* xdg_surface = xdg_wm_base_get_xdg_surface(s.wm_base, s.surface);
  struct xdg_toplevel* toplevel = xdg_surface_get_toplevel(xdg_surface);
  if (!s.surface || !xdg_surface || !toplevel) return 1;
  if (xdg_surface_add_listener(xdg_surface, &surface_listener, &s) != 0 ||
      xdg_toplevel_add_listener(toplevel, &toplevel_listener, &s) != 0)
    return 1;
  xdg_toplevel_set_title(toplevel, "bare");
  xdg_toplevel_set_app_id(toplevel, "bare_wayland");
  wl_surface_commit(s.surface);  /* asks for the first configure */

  while (!s.closed && !s.failed) {
    if (wl_display_dispatch(display) < 0) return 1;
  }
  xdg_toplevel_destroy(toplevel);
  xdg_surface_destroy(xdg_surface);
  wl_surface_destroy(s.surface);
  if (s.buffer) wl_buffer_destroy(s.buffer);
  wl_display_disconnect(display);
  return s.failed;
}
