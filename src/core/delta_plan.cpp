#include "core/delta_plan.hpp"

#include <cstring>
#include <unordered_map>

namespace core {

namespace {

std::uint64_t key_of(const std::array<unsigned char, 16>& digest) {
    std::uint64_t key = 0;
    std::memcpy(&key, digest.data(), sizeof key);
    return key;
}

// Old chunks by digest; the length and all 16 bytes must agree as well.
class OldChunks {
  public:
    explicit OldChunks(const std::vector<FileChunk>& chunks) : m_chunks(chunks) {
        m_by_key.reserve(chunks.size());
        for (std::size_t i = 0; i < chunks.size(); ++i)
            m_by_key.emplace(key_of(chunks[i].digest), i);
    }
    std::uint64_t find(const ChunkRecord& wanted) const {
        auto [first, last] = m_by_key.equal_range(key_of(wanted.digest));
        for (auto it = first; it != last; ++it) {
            const FileChunk& c = m_chunks[it->second];
            if (c.length == wanted.length && c.digest == wanted.digest)
                return c.offset;
        }
        return no_local_copy;
    }

  private:
    const std::vector<FileChunk>& m_chunks;
    std::unordered_multimap<std::uint64_t, std::size_t> m_by_key;
};

}  // namespace

DeltaPlan plan_delta(const ChunkIndex& index, const std::vector<FileChunk>& old_chunks,
                     const DeltaLimits& limits) {
    const OldChunks old(old_chunks);
    DeltaPlan plan;
    const std::size_t n = index.chunks.size();
    plan.chunk_offset.resize(n);
    plan.old_offset.resize(n);
    std::uint64_t offset = 0;
    for (std::size_t i = 0; i < n; ++i) {
        plan.chunk_offset[i] = offset;
        plan.old_offset[i] = old.find(index.chunks[i]);
        offset += index.chunks[i].length;
    }
    for (std::size_t i = 0; i < n; ++i) {
        if (plan.old_offset[i] != no_local_copy)
            continue;
        const std::uint64_t length = index.chunks[i].length;
        DeltaFetch* last = plan.fetches.empty() ? nullptr : &plan.fetches.back();
        const std::uint64_t gap = last ? plan.chunk_offset[i] - (last->offset + last->length) : UINT64_MAX;
        if (last && gap <= limits.merge_gap && last->length + gap + length <= limits.max_request) {
            // The chunks in the gap come with the range; they need no copy.
            for (std::size_t j = last->end_chunk; j < i; ++j)
                plan.old_offset[j] = no_local_copy;
            last->length += gap + length;
            last->end_chunk = i + 1;
        } else {
            plan.fetches.push_back(DeltaFetch{plan.chunk_offset[i], length, i, i + 1});
        }
    }
    for (const DeltaFetch& f : plan.fetches)
        plan.fetch_bytes += f.length;
    return plan;
}

}  // namespace core
