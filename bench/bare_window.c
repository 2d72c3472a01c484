/* The floor for this stack: a bare GLFW window with an OpenGL 3.2 core
 * context of the program's size, cleared once per refresh, event-driven.
 * Benchmarks measure the program beside it. */
#define GLFW_INCLUDE_NONE
#include <GL/gl.h>
#include <GLFW/glfw3.h>

int main(void) {
  if (!glfwInit()) return 1;
  glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
  glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 2);
  glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
  glfwWindowHint(GLFW_OPENGL_FORWARD_COMPAT, GLFW_TRUE);
  GLFWwindow* window = glfwCreateWindow(466, 351, "bare", NULL, NULL);
  if (!window) return 1;
  glfwMakeContextCurrent(window);
  int dirty = 1;
  while (!glfwWindowShouldClose(window)) {
    if (dirty) {
      glClearColor(0.96f, 0.96f, 0.97f, 1);
      glClear(GL_COLOR_BUFFER_BIT);
      glfwSwapBuffers(window);
      dirty = 0;
    }
    glfwWaitEvents();
    dirty = 1;
  }
  glfwTerminate();
  return 0;
}
