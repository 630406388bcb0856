// The smallest comparable window: GLFW, OpenGL 3.3 and the toolkit with its
// built-in font, one panel with a text and a button, waiting for events like
// the launcher. What the launcher costs beyond this is its own.
#include <chrono>
#include <cstdio>

#include <GLFW/glfw3.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>
#include <imgui.h>

int main() {
    // Taken before glfwInit, so the printed times include library and window startup.
    auto started = std::chrono::steady_clock::now();
    if (!glfwInit())
        return 1;
    glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 3);
    // Requests a 3.3 core context; the "#version 150" given to the renderer backend compiles in
    // it.
    glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
    glfwWindowHintString(GLFW_X11_CLASS_NAME, "window-baseline");
    GLFWwindow* window = glfwCreateWindow(1080, 680, "baseline", nullptr, nullptr);
    if (!window)
        return 1;
    glfwMakeContextCurrent(window);
    // An interval of 1 ties each buffer swap to the display refresh.
    glfwSwapInterval(1);
    ImGui::CreateContext();
    // A null ini name keeps the toolkit from reading or writing a layout file.
    ImGui::GetIO().IniFilename = nullptr;
    // Passing true installs the backend's GLFW callbacks, so input reaches the toolkit.
    ImGui_ImplGlfw_InitForOpenGL(window, true);
    ImGui_ImplOpenGL3_Init("#version 150");
    unsigned long long frame = 0;
    while (!glfwWindowShouldClose(window)) {
        // The first three frames are drawn without waiting so the panel appears unprompted; after
        // that each frame blocks until an event arrives.
        if (frame < 3)
            glfwPollEvents();
        else
            glfwWaitEvents();
        ImGui_ImplOpenGL3_NewFrame();
        ImGui_ImplGlfw_NewFrame();
        ImGui::NewFrame();
        ImGui::Begin("baseline");
        ImGui::TextUnformatted("Hello");
        ImGui::Button("Button");
        ImGui::End();
        ImGui::Render();
        int w = 0, h = 0;
        // Uses the framebuffer size, which can differ from the window size on scaled displays.
        glfwGetFramebufferSize(window, &w, &h);
        glViewport(0, 0, w, h);
        glClearColor(0.05f, 0.04f, 0.04f, 1);
        glClear(GL_COLOR_BUFFER_BIT);
        ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
        glfwSwapBuffers(window);
        ++frame;
        auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
        // One line per frame, so the time to the first drawn frame can be read off the output.
        std::printf("frame %llu at %lld ms\n", frame, static_cast<long long>(ms.count()));
        std::fflush(stdout);
    }
    ImGui_ImplOpenGL3_Shutdown();
    ImGui_ImplGlfw_Shutdown();
    ImGui::DestroyContext();
    glfwDestroyWindow(window);
    glfwTerminate();
    return 0;
}
