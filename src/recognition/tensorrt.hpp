#pragma once

// Our own small interface over the TensorRT runtime and the CUDA driver, as far as the TensorRT
// detector uses them. The real adapter builds only where TensorRT and CUDA exist; tests drive
// the detector through a fake.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace vantoria::recognition::tensorrt {

// A device allocation, freed when the object is destroyed.
class DeviceBuffer {
 public:
  virtual ~DeviceBuffer() = default;
  virtual std::uint64_t address() const = 0;
};

class Stream {
 public:
  virtual ~Stream() = default;
  virtual std::uint64_t handle() const = 0;
  virtual void copy_to_device(DeviceBuffer& dst, const void* src, std::size_t bytes) = 0;
  virtual void copy_to_host(void* dst, const DeviceBuffer& src, std::size_t bytes) = 0;
  // Waits until everything queued on the stream has finished.
  virtual void synchronize() = 0;
};

// Operations a TensorRT version may lack answer false instead of acting; failures throw.
class ExecutionContext {
 public:
  virtual ~ExecutionContext() = default;
  virtual bool set_tensor_address(const std::string& name, std::uint64_t address) = 0;
  virtual bool execute_async_v3(std::uint64_t stream) = 0;
  virtual bool execute_async_v2(const std::vector<std::uint64_t>& bindings, std::uint64_t stream) = 0;
  virtual bool execute_async(int batch_size, const std::vector<std::uint64_t>& bindings, std::uint64_t stream) = 0;
};

struct TensorDesc {
  std::string name;
  bool is_input = false;
  std::vector<std::int64_t> shape;
};

class Engine {
 public:
  virtual ~Engine() = default;
  // Null when the engine gives no context.
  virtual std::unique_ptr<ExecutionContext> create_execution_context() = 0;
  // The engine's input and output tensors in index order.
  virtual std::vector<TensorDesc> io_tensors() const = 0;
};

class Runtime {
 public:
  virtual ~Runtime() = default;
  // Null when the bytes are not a usable engine.
  virtual std::unique_ptr<Engine> deserialize_cuda_engine(std::span<const std::uint8_t> data) = 0;
  virtual std::unique_ptr<DeviceBuffer> allocate(std::size_t bytes) = 0;
  virtual std::unique_ptr<Stream> create_stream() = 0;
};

// Loads TensorRT and the CUDA driver if this build has an adapter for them. Any failure means
// "not available" and gives null; it never throws.
std::shared_ptr<Runtime> probe() noexcept;

}  // namespace vantoria::recognition::tensorrt
