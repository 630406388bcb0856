#include "ui/theme/fallback_fonts.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <iterator>

#include "core/base/text.hpp"

namespace ui::theme {

void AtlasDeleter::operator()(ImFontAtlas* atlas) const {
    IM_DELETE(atlas);
}

// The toolkit's allocator counts allocations in the current context without a
// lock, so a bake beside drawing frames may miscount that statistic; the
// atlas itself is the worker's alone until it is swapped in.
BakedAtlas bake_atlas(float scale, const std::vector<char32_t>& characters, const FontPlanner& planner) {
    const auto started = std::chrono::steady_clock::now();
    BakedAtlas baked;
    baked.scale = scale;
    std::vector<char32_t> drawn;
    std::copy_if(characters.begin(), characters.end(), std::back_inserter(drawn), glyphs::needs_fallback);
    baked.plan = drawn.empty() ? fonts::FallbackPlan{} : planner(drawn);
    baked.plan.late_format = drawn.size() != characters.size();
    baked.atlas.reset(IM_NEW(ImFontAtlas)());
    baked.fonts = Fonts::install(*baked.atlas, scale, baked.plan);
    unsigned char* pixels = nullptr;
    int width = 0, height = 0;
    baked.atlas->GetTexDataAsAlpha8(&pixels, &width, &height);
    baked.milliseconds =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started)
            .count();
    return baked;
}

void swap_in(ImGuiIO& io, Theme& theme, BakedAtlas&& baked) {
    // The context owns the atlas it was made with and frees whatever
    // io.Fonts is at its end, so ownership moves with the pointer.
    AtlasPtr old(io.Fonts);
    io.Fonts = baked.atlas.release();
    io.FontDefault = nullptr;
    theme.fonts = baked.fonts;
}

FallbackFonts::FallbackFonts(FontPlanner planner, std::function<void()> on_baked, std::size_t limit)
    : m_gatherer(limit), m_planner(std::move(planner)), m_on_baked(std::move(on_baked)) {}

FallbackFonts::~FallbackFonts() {
    if (m_worker.valid())
        m_worker.wait();
}

void FallbackFonts::note(const std::function<void(const std::function<void(std::string_view)>&)>& texts,
                         float scale) {
    const std::size_t refused = m_gatherer.refused();
    bool added = false;
    texts([&](std::string_view text) { added = m_gatherer.add(text) || added; });
    if (m_gatherer.refused() != refused)
        spdlog::warn("more than {} characters need system fonts: {} more draw as \"?\"",
                     m_gatherer.characters().size(), m_gatherer.refused());
    if (!added)
        return;
    if (m_bake.valid())
        m_more = true;
    else
        start(scale);
}

void FallbackFonts::start(float scale) {
    m_more = false;
    std::vector<char32_t> characters(m_gatherer.characters().begin(), m_gatherer.characters().end());
    spdlog::debug("baking fonts for {} characters from system fonts", characters.size());
    // The wake-up comes after the result is there, so the frame it brings finds it.
    std::promise<BakedAtlas> promise;
    m_bake = promise.get_future();
    m_worker = std::async(std::launch::async, [this, scale, characters = std::move(characters),
                                               promise = std::move(promise)]() mutable {
        promise.set_value(bake_atlas(scale, characters, m_planner));
        if (m_on_baked)
            m_on_baked();
    });
}

std::optional<BakedAtlas> FallbackFonts::take_finished(float scale) {
    if (!m_bake.valid() || m_bake.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
        return std::nullopt;
    BakedAtlas baked = m_bake.get();
    if (baked.scale != scale || m_more) {
        // Outdated: bake again with every character at the scale in use.
        start(scale);
        if (baked.scale != scale)
            return std::nullopt;
    }
    for (const auto& font : baked.plan.fonts)
        spdlog::info("fallback font {} (face {}) for {} characters", core::path_to_text(font.face.file),
                     font.face.index, font.characters.size());
    if (!baked.plan.missing.empty())
        spdlog::info("no system font holds {} of the characters", baked.plan.missing.size());
    spdlog::info("fonts baked with {} system faces in {} ms, atlas {}x{}", baked.fonts.fallback_faces(),
                 baked.milliseconds, baked.atlas->TexWidth, baked.atlas->TexHeight);
    m_plan = baked.plan;
    return baked;
}

}  // namespace ui::theme
