#include "journal_entry.hpp"

#include <cstring>

namespace gateway {

headerList::headerList(std::span<const httpserver::headerField> fields) : count_(fields.size()) {
  const std::size_t offsets = 2 * fields.size() * sizeof(std::uint32_t);
  std::size_t total = offsets;
  for (const auto& f : fields) total += f.name.size() + f.value.size();
  block_.resize(offsets);
  block_.reserve(total);
  std::uint32_t at = 0;
  std::size_t i = 0;
  const auto note = [&](std::size_t length) {
    at += static_cast<std::uint32_t>(length);
    std::memcpy(block_.data() + i++ * sizeof at, &at, sizeof at);
  };
  for (const auto& f : fields) {
    block_.append(f.name);
    note(f.name.size());
    block_.append(f.value);
    note(f.value.size());
  }
}

std::uint32_t headerList::end(std::size_t i) const noexcept {
  std::uint32_t at = 0;
  std::memcpy(&at, block_.data() + i * sizeof at, sizeof at);
  return at;
}

std::string_view headerList::piece(std::size_t i) const noexcept {
  const std::size_t base = 2 * count_ * sizeof(std::uint32_t);
  const std::uint32_t begin = i == 0 ? 0 : end(i - 1);
  return std::string_view(block_).substr(base + begin, end(i) - begin);
}

}  // namespace gateway
