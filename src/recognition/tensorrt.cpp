#include "recognition/tensorrt.hpp"

namespace vantoria::recognition::tensorrt {

// No adapter is built for this platform: TensorRT and the CUDA driver are not present, so the
// detector reports TensorRT as unavailable. An adapter over those libraries returns its Runtime
// here, and turns every load or context failure into null.
std::shared_ptr<Runtime> probe() noexcept { return nullptr; }

}  // namespace vantoria::recognition::tensorrt
