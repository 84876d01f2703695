// A file read through a read-only memory mapping, for readers that jump
// about in a large file (the window's header table): the system pages in
// what is looked at and can drop it again, so a header file of a million
// records costs no copy of itself.
#pragma once

#include <string>
#include <string_view>

class mapped_file {
  public:
    mapped_file() = default;
    ~mapped_file();
    mapped_file(const mapped_file&) = delete;
    mapped_file& operator=(const mapped_file&) = delete;

    // Maps the whole file; false with error() set (a symlink is refused, as
    // for every file of a server folder). An empty file maps to no bytes.
    bool open(const std::string& path);
    void close();
    std::string_view bytes() const { return {data_, size_}; }
    const std::string& error() const { return error_; }

  private:
    const char* data_ = nullptr;
    std::size_t size_ = 0;
    std::string error_;
};
