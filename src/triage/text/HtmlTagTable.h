#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vt {

// A fixed set of HTML tag names, each with a few flag bits, looked up without regard to ASCII
// case: one hash and usually one comparison per lookup, for the scans that classify every tag of a
// document. Built at compile time from lower-case names of at most 16 characters.
template <std::size_t Size>
class HtmlTagTable {
public:
    struct Entry {
        std::string_view name;
        std::uint32_t flags;
    };

    template <std::size_t N>
    constexpr explicit HtmlTagTable(const Entry (&entries)[N]) {
        static_assert(N * 2 <= Size, "keep the table at most half full");
        for (const Entry& e : entries) {
            const Key key = keyOf(e.name, false);
            std::size_t slot = slotOf(key);
            while (slots_[slot].used) slot = (slot + 1) % Size;
            slots_[slot] = Slot{key, e.flags, true};
        }
    }

    // The flags of `name` (any ASCII case); 0 for names not in the table.
    constexpr std::uint32_t flags(std::string_view name) const {
        if (name.empty() || name.size() > 16) return 0;
        const Key key = keyOf(name, true);
        for (std::size_t slot = slotOf(key);; slot = (slot + 1) % Size) {
            if (!slots_[slot].used) return 0;
            if (slots_[slot].key == key) return slots_[slot].flags;
        }
    }

private:
    struct Key {
        std::uint64_t low = 0, high = 0;
        std::uint8_t length = 0;
        constexpr bool operator==(const Key&) const = default;
    };
    struct Slot {
        Key key;
        std::uint32_t flags = 0;
        bool used = false;
    };

    static constexpr Key keyOf(std::string_view name, bool lower) {
        Key key;
        key.length = static_cast<std::uint8_t>(name.size());
        for (std::size_t i = 0; i < name.size(); ++i) {
            auto c = static_cast<unsigned char>(name[i]);
            if (lower && c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c - 'A' + 'a');
            if (i < 8)
                key.low |= static_cast<std::uint64_t>(c) << (8 * i);
            else
                key.high |= static_cast<std::uint64_t>(c) << (8 * (i - 8));
        }
        return key;
    }
    static constexpr std::size_t slotOf(const Key& key) {
        const std::uint64_t h = (key.low ^ (key.high * 0x9E3779B97F4A7C15ULL) ^ key.length) * 0xFF51AFD7ED558CCDULL;
        return static_cast<std::size_t>(h >> 40) % Size;
    }

    std::array<Slot, Size> slots_{};
};

}  // namespace vt
