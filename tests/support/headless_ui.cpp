/*
 * Drives the launcher's ImGui window with no renderer behind it. The constructor creates a private
 * context, and the calls that touch it switch to that context first. draw, click, type and
 * press_key all run through frame, which sets the display size and a fixed 60 Hz time step, runs
 * app.update, lays out the window and renders it into draw lists. During layout the theme fills
 * the item log, which draw returns and click looks up. Font changes go through rescale or swap_in,
 * and both end in use_atlas.
 */
#include "support/headless_ui.hpp"

#include <stdexcept>

#include "ui/assets/decode.hpp"
#include "ui/assets/embedded.hpp"
#include "ui/layout/window_layout.hpp"

namespace testsupport {

HeadlessUi::HeadlessUi(float scale) {
    m_context = ImGui::CreateContext();
    ImGui::SetCurrentContext(m_context);
    ImGuiIO& io = ImGui::GetIO();
    // With no ini or log file, runs write nothing to disk and never pick up saved window state.
    io.IniFilename = nullptr;
    io.LogFilename = nullptr;
    // A steady cursor keeps the drawn output the same whatever the frame count.
    io.ConfigInputTextCursorBlink = false;
    // Layout records item rectangles through this pointer, so it must be set before the first
    // frame.
    m_theme.items = &m_items;
    rescale(scale);
}

void HeadlessUi::rescale(float scale) {
    ImGui::SetCurrentContext(m_context);
    ImGuiIO& io = ImGui::GetIO();
    ui::theme::rescale(m_theme, io, scale);
    use_atlas(io);
}

void HeadlessUi::swap_in(ui::theme::BakedAtlas&& baked) {
    ImGui::SetCurrentContext(m_context);
    ImGuiIO& io = ImGui::GetIO();
    ui::theme::swap_in(io, m_theme, std::move(baked));
    use_atlas(io);
}

void HeadlessUi::use_atlas(ImGuiIO& io) {
    // No renderer: the atlas only needs a texture id for the draw lists.
    unsigned char* pixels = nullptr;
    int w = 0, h = 0;
    // Asking for the pixel data builds the atlas, which ImGui needs before NewFrame.
    io.Fonts->GetTexDataAsAlpha8(&pixels, &w, &h);
    io.Fonts->SetTexID(reinterpret_cast<ImTextureID>(static_cast<std::uintptr_t>(100)));
}

HeadlessUi::~HeadlessUi() {
    ImGui::DestroyContext(m_context);
}

ui::Images HeadlessUi::images() {
    ui::Images images;
    // Handles start at 1 and rise by one per asset, so every picture gets a distinct non-zero id.
    std::uintptr_t next = 1;
    for (const auto& asset : ui::image_assets) {
        auto decoded = ui::assets::decode_image(asset.name, ui::assets::find_file(asset.file));
        if (!decoded)
            throw std::runtime_error(decoded.error());
        images[asset.id] = {next++, decoded->width, decoded->height};
    }
    return images;
}

void HeadlessUi::frame(ui::LauncherApp& app) {
    ImGui::SetCurrentContext(m_context);
    ImGuiIO& io = ImGui::GetIO();
    io.DisplaySize = ImVec2(m_width, m_height);
    io.DeltaTime = 1.0f / 60.0f;
    ImGui::NewFrame();
    app.update();
    ui::layout::draw_window(app, m_theme);
    ImGui::Render();
}

const ui::theme::ItemLog& HeadlessUi::draw(ui::LauncherApp& app, float width, float height, int frames) {
    // The size is kept, so later click, type and press_key frames use the same window size.
    m_width = width;
    m_height = height;
    for (int i = 0; i < frames; ++i)
        frame(app);
    return m_items;
}

void HeadlessUi::click(ui::LauncherApp& app, const std::string& item) {
    // Only items recorded by the last frame can be clicked; an unknown name throws.
    auto it = m_items.items().find(item);
    if (it == m_items.items().end())
        throw std::runtime_error("no item " + item + " in the last frame");
    ImGuiIO& io = ImGui::GetIO();
    auto centre = it->second.center();
    io.MousePos = ImVec2(centre.x, centre.y);
    // The pointer hovers for one frame before the press so the item is already hovered. Press and
    // release then get a frame each, and a last frame moves the pointer off-screen so hover does
    // not carry into later frames.
    frame(app);
    io.MouseDown[0] = true;
    frame(app);
    io.MouseDown[0] = false;
    frame(app);
    io.MousePos = ImVec2(-FLT_MAX, -FLT_MAX);
    frame(app);
}

void HeadlessUi::type(ui::LauncherApp& app, const std::string& text) {
    // The queued characters reach the focused field in the next frame, and a second frame runs the
    // app once more after the change.
    ImGui::GetIO().AddInputCharactersUTF8(text.c_str());
    frame(app);
    frame(app);
}

void HeadlessUi::press_key(ui::LauncherApp& app, ImGuiKey key) {
    ImGuiIO& io = ImGui::GetIO();
    // The key is mapped to its own index so the KeysDown entry is found. It is down for one frame
    // and up for the next.
    io.KeyMap[key] = key;
    io.KeysDown[key] = true;
    frame(app);
    io.KeysDown[key] = false;
    frame(app);
}

}  // namespace testsupport
