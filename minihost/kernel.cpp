#include "minihost/kernel.h"
namespace minihost {
struct PosixKernel::Impl { host::TkHandle handle{}; };
PosixKernel::PosixKernel(const Settings&) : impl_(new Impl) {}
PosixKernel::~PosixKernel() { delete impl_; }
host::TkHandle* PosixKernel::handle() { return &impl_->handle; }
std::size_t PosixKernel::live_processes() const { return 0; }
std::vector<std::string> split_command_line(std::string_view) { return {}; }
}  // namespace minihost
