#pragma once

#include <string>
#include <utility>

namespace Norvex {

// A file-system path held as UTF-8 text.
class ioPath
{
public:
    ioPath() = default;
    explicit ioPath(std::string utf8) : m_path(std::move(utf8)) {}
    ~ioPath() = default;

    std::string utf8string() const { return m_path; }
    bool empty() const { return m_path.empty(); }

private:
    std::string m_path;
};

} // namespace Norvex
