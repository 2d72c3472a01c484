/* The floor without a GPU: a bare GLFW window with no GL context, of the
 * program's size, whose pixels are filled on the CPU and put with MIT-SHM
 * once per refresh, event-driven. Benchmarks measure the program beside it
 * and beside the GL floor (bare_window.c).
 *
 * A measuring tool, not the product: it waits on the X server without a
 * bound and gives up (status 1) on anything unexpected. */
#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>

/* From GLFW's native access; glfw3native.h would need Xlib's headers. */
unsigned long glfwGetX11Window(GLFWwindow* window);

int main(void) {
  if (!glfwInit()) return 1;
  glfwWindowHint(GLFW_CLIENT_API, GLFW_NO_API);
  GLFWwindow* window = glfwCreateWindow(466, 351, "cpu", NULL, NULL);
  if (!window) return 1;
  xcb_connection_t* c = xcb_connect(NULL, NULL);
  if (xcb_connection_has_error(c)) return 1;
  const xcb_window_t target = (xcb_window_t)glfwGetX11Window(window);
  xcb_get_geometry_reply_t* geometry =
      xcb_get_geometry_reply(c, xcb_get_geometry(c, target), NULL);
  if (!geometry) return 1;
  const uint8_t depth = geometry->depth;
  free(geometry);
  const xcb_gcontext_t gc = xcb_generate_id(c);
  xcb_create_gc(c, gc, target, 0, NULL);

  xcb_shm_seg_t segment = 0;
  uint32_t* pixels = NULL;
  size_t capacity = 0;
  int dirty = 1;
  while (!glfwWindowShouldClose(window)) {
    if (dirty) {
      int width = 0, height = 0;
      glfwGetFramebufferSize(window, &width, &height);
      const size_t count = (size_t)width * (size_t)height;
      if (count > capacity) {
        if (pixels) {
          xcb_shm_detach(c, segment);
          shmdt(pixels);
        }
        const int id = shmget(IPC_PRIVATE, count * 4, IPC_CREAT | 0600);
        if (id < 0) return 1;
        pixels = shmat(id, NULL, 0);
        if (pixels == (void*)-1) return 1;
        segment = xcb_generate_id(c);
        xcb_generic_error_t* error = xcb_request_check(c, xcb_shm_attach_checked(c, segment, id, 1));
        shmctl(id, IPC_RMID, NULL);
        if (error) return 1;
        capacity = count;
      }
      for (size_t i = 0; i < count; ++i) pixels[i] = 0xFFF4F6F8u;
      xcb_shm_put_image(c, target, gc, width, height, 0, 0, width, height, 0, 0, depth,
                        XCB_IMAGE_FORMAT_Z_PIXMAP, 0, segment, 0);
      free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), NULL));  /* the put is done */
      dirty = 0;
    }
    glfwWaitEvents();
    dirty = 1;
  }
  if (pixels) {
    xcb_shm_detach(c, segment);
    free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), NULL));
    shmdt(pixels);
  }
  xcb_disconnect(c);
  glfwTerminate();
  return 0;
}
