#include "minihost/files.h"
namespace minihost {
struct FileServices::Impl {};
FileServices::FileServices(const Settings&) : impl_(new Impl) {}
FileServices::~FileServices() { delete impl_; }
void FileServices::install(host::Services&) {}
const std::string& FileServices::directory() { static std::string d; return d; }
std::size_t FileServices::assigned() const { return 0; }
std::size_t FileServices::open_handles() const { return 0; }
std::string FileServices::path_of(const char*) const { return {}; }
}  // namespace minihost
