#pragma once

// System fonts for the characters the window's texts bring: the toolkit has
// no glyphs on demand, so the characters are gathered after each frame and,
// when new ones arrive, a whole atlas with the fallback faces merged in is
// baked on a worker thread and swapped in between frames. Nothing is baked
// or loaded while every text is covered by the bundled fonts.
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include <imgui.h>

#include "ui/glyphs.hpp"
#include "ui/system_fonts.hpp"
#include "ui/theme/theme.hpp"

namespace ui::theme {

struct AtlasDeleter {
    void operator()(ImFontAtlas* atlas) const;
};
using AtlasPtr = std::unique_ptr<ImFontAtlas, AtlasDeleter>;

struct BakedAtlas {
    AtlasPtr atlas;
    Fonts fonts;
    fonts::FallbackPlan plan;
    float scale = 1;
    long long milliseconds = 0;
};

using FontPlanner = std::function<fonts::FallbackPlan(const std::vector<char32_t>&)>;

// Plans the faces for `characters` and bakes a new atlas at `scale`. Touches
// no toolkit context: a worker thread calls it.
BakedAtlas bake_atlas(float scale, const std::vector<char32_t>& characters, const FontPlanner& planner);

// Between frames: the baked atlas replaces the context's and the theme's
// fonts; the old atlas goes. Its texture must be uploaded afterwards.
void swap_in(ImGuiIO& io, Theme& theme, BakedAtlas&& baked);

class FallbackFonts {
  public:
    // `on_baked` runs on the worker when a bake is done (to wake the window).
    explicit FallbackFonts(FontPlanner planner = fonts::system_fallback_plan,
                           std::function<void()> on_baked = {},
                           std::size_t limit = glyphs::Gatherer::default_limit);
    ~FallbackFonts();
    FallbackFonts(const FallbackFonts&) = delete;
    FallbackFonts& operator=(const FallbackFonts&) = delete;

    // After a frame: gathers the texts' characters and starts a bake at
    // `scale` when some are new and none is running (else after it).
    void note(const std::function<void(const std::function<void(std::string_view)>&)>& texts, float scale);
    // Between frames: the finished bake at `scale`, if one is ready. A bake
    // at another scale is dropped and started again at this one.
    std::optional<BakedAtlas> take_finished(float scale);
    // The faces of the atlas in use, for baking it again at another scale.
    const fonts::FallbackPlan& plan() const { return m_plan; }
    bool baking() const { return m_bake.valid(); }
    const glyphs::Gatherer& gathered() const { return m_gatherer; }

  private:
    void start(float scale);

    glyphs::Gatherer m_gatherer;
    FontPlanner m_planner;
    std::function<void()> m_on_baked;
    std::future<BakedAtlas> m_bake;  // the result, ready before the worker wakes the window
    std::future<void> m_worker;      // waited for when a bake is replaced or at the end
    bool m_more = false;             // characters arrived while a bake ran
    fonts::FallbackPlan m_plan;
};

}  // namespace ui::theme
