#include "core/sync/delta_plan.hpp"

#include <cstring>
#include <unordered_map>

namespace core {

namespace {

// A chunk is the same bytes when its length and all 16 digest bytes agree.
struct ChunkKey {
    std::uint64_t head = 0, tail = 0;
    std::uint32_t length = 0;
    ChunkKey(const std::array<unsigned char, 16>& digest, std::uint32_t bytes) : length(bytes) {
        std::memcpy(&head, digest.data(), sizeof head);
        std::memcpy(&tail, digest.data() + sizeof head, sizeof tail);
    }
    bool operator==(const ChunkKey&) const = default;
};

// The digest's bytes are already uniform.
struct ChunkKeyHash {
    std::size_t operator()(const ChunkKey& k) const { return static_cast<std::size_t>(k.head ^ k.length); }
};

// One old location per distinct chunk: any copy of the same bytes serves, and
// keeping every copy would make each lookup walk them all (gigabytes of zero
// padding are tens of thousands of identical chunks).
class OldChunks {
  public:
    explicit OldChunks(const std::vector<FileChunk>& chunks) {
        m_offset.reserve(chunks.size());
        for (const FileChunk& c : chunks)
            m_offset.try_emplace(ChunkKey{c.digest, c.length}, c.offset);
    }
    std::uint64_t find(const ChunkRecord& wanted) const {
        auto it = m_offset.find(ChunkKey{wanted.digest, wanted.length});
        return it == m_offset.end() ? no_local_copy : it->second;
    }

  private:
    std::unordered_map<ChunkKey, std::uint64_t, ChunkKeyHash> m_offset;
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

DeltaPlan plan_after(DeltaPlan plan, std::uint64_t kept) {
    auto& fetches = plan.fetches;
    auto done = fetches.begin();
    while (done != fetches.end() && done->offset + done->length <= kept)
        ++done;
    fetches.erase(fetches.begin(), done);
    if (!fetches.empty() && fetches.front().offset < kept) {
        DeltaFetch& f = fetches.front();
        const std::uint64_t end = f.offset + f.length;
        while (f.first_chunk + 1 < f.end_chunk && plan.chunk_offset[f.first_chunk + 1] <= kept)
            ++f.first_chunk;
        f.offset = plan.chunk_offset[f.first_chunk];
        f.length = end - f.offset;
    }
    plan.fetch_bytes = 0;
    for (const DeltaFetch& f : fetches)
        plan.fetch_bytes += f.length;
    return plan;
}

}  // namespace core
