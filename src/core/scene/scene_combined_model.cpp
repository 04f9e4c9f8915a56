// The combined model of the visible splat nodes: handed out directly for one node, built
// synchronously for small scenes and on a background worker for large ones, installed only
// while the scene has not changed since the inputs were captured.

#include <exception>
#include <utility>

#include "core/cuda/cuda_event_pool.hpp"
#include "core/cuda/cuda_stream_context.hpp"
#include "core/cuda/runtime/device_runtime.hpp"
#include "core/logger/logger.hpp"
#include "core/scene/scene.hpp"
#include "core/splat_data.hpp"
#include "core/tensor/kernels/sh_swizzle.hpp"

namespace vnh::core {
namespace {

constexpr std::uint64_t kBackgroundBuildThreshold = 1'000'000;

std::uint64_t model_rows(const SplatData& model) {
    const Tensor& means = model.means();
    return means.is_valid() && means.ndim() > 0 ? means.shape()[0] : 0;
}

// The worker and other threads never call the caller's allocator at the same time.
Scene::TensorAllocator serialize_combined_model_allocator(Scene::TensorAllocator inner) {
    if (!inner) {
        return {};
    }
    return [inner = std::move(inner)](const TensorShape& shape, std::uint64_t capacity, DataType dtype,
                                      std::string_view name) {
        static std::mutex mutex;
        std::lock_guard lock(mutex);
        return inner(shape, capacity, dtype, name);
    };
}

void sync_if_cuda(const Tensor& tensor, cuda::Stream stream) {
    if (tensor.is_valid() && tensor.device() == Device::CUDA) {
        tensor.sync_to_stream(stream);
    }
}

// Orders the outputs on the worker's stream with a pooled event; a device-wide fence when
// no event can be had.
void order_combined_build_outputs(Scene::CombinedModelBuild& build) {
    build.stream = getCurrentCUDAStream();
    if (build.model) {
        const SplatData& m = *build.model;
        for (const Tensor* t : {&m.means(), &m.sh0(), &m.shN(), &m.scaling_raw(), &m.rotation_raw(),
                                &m.opacity_raw(), &m.deleted()}) {
            sync_if_cuda(*t, build.stream);
        }
    }
    if (build.transform_indices) {
        sync_if_cuda(*build.transform_indices, build.stream);
    }
    if (build.source_indices) {
        sync_if_cuda(*build.source_indices, build.stream);
    }
    CudaEventPool& pool = CudaEventPool::instance();
    if (cuda::Event event = pool.acquire(); event != nullptr) {
        if (cuda::event_record(event, build.stream) == cuda::Status::Success) {
            build.ready_event = std::shared_ptr<void>(event, [](void* e) {
                CudaEventPool::instance().release(static_cast<cuda::Event>(e));
            });
            return;
        }
        (void)cuda::get_last_error();
        pool.release(event);
    }
    if (const cuda::Status status = cuda::device_synchronize(); status != cuda::Status::Success) {
        VNH_LOG_ERROR("Combined model worker stream fence failed: {} ({})", cuda::get_error_name(status),
                      cuda::get_error_string(status));
    }
}

} // namespace

Scene::CombinedModelBuild::CombinedModelBuild() = default;
Scene::CombinedModelBuild::CombinedModelBuild(CombinedModelBuild&&) noexcept = default;
Scene::CombinedModelBuild& Scene::CombinedModelBuild::operator=(CombinedModelBuild&&) noexcept = default;
Scene::CombinedModelBuild::~CombinedModelBuild() = default;

// --- the build itself ----------------------------------------------------------------------

Scene::CombinedModelBuild Scene::buildCombinedModelCache(std::vector<CombinedModelBuildInput> inputs,
                                                         std::uint64_t total_gaussians, TensorAllocator allocator,
                                                         std::uint64_t generation, bool include_hidden) {
    CombinedModelBuild result;
    result.total_gaussians = total_gaussians;
    result.generation = generation;
    result.include_hidden = include_hidden;
    result.allocator = serialize_combined_model_allocator(std::move(allocator));
    const TensorAllocator& alloc = result.allocator;

    std::vector<const CombinedModelBuildInput*> selected;
    for (const CombinedModelBuildInput& input : inputs) {
        if (input.model && (include_hidden || input.visible)) {
            selected.push_back(&input);
        }
    }
    if (selected.empty()) {
        result.inputs = std::move(inputs);
        return result;
    }

    const cuda::Stream stream = getCurrentCUDAStream();
    std::vector<std::uint64_t> rows(selected.size());
    std::uint64_t n = 0;
    std::int32_t max_active = 0;
    std::int32_t d = 0;
    float scale_sum = 0.0f;
    bool any_deleted = false;
    for (std::size_t i = 0; i < selected.size(); ++i) {
        const SplatData& m = *selected[i]->model;
        for (const Tensor* t : {&m.means(), &m.sh0(), &m.shN(), &m.scaling_raw(), &m.rotation_raw(),
                                &m.opacity_raw()}) {
            sync_if_cuda(*t, stream);
        }
        rows[i] = model_rows(m);
        n += rows[i];
        max_active = std::max(max_active, m.get_active_sh_degree());
        if (m.shN().is_valid() && m.shN().numel() > 0 && m.max_sh_coeffs_rest() != 0) {
            d = std::max(d, m.get_max_sh_degree());
        }
        scale_sum += m.get_scene_scale();
        any_deleted = any_deleted || m.has_deleted_mask();
    }

    const Device device = selected.front()->model->means().device();
    const std::uint32_t k = d > 0 ? sh_rest_count(d) : 0;
    const std::uint64_t e = swizzled_shN_elements(n, k);
    const auto allocate = [&](TensorShape shape, std::string_view name) {
        return alloc ? alloc(shape, n, DataType::Float32, name) : Tensor::empty(std::move(shape), device, DataType::Float32, true);
    };
    Tensor means = allocate(TensorShape{n, 3}, "SplatData.means");
    Tensor sh0 = allocate(TensorShape{n, 1, 3}, "SplatData.sh0");
    Tensor opacity = allocate(TensorShape{n, 1}, "SplatData.opacity");
    Tensor scaling = allocate(TensorShape{n, 3}, "SplatData.scaling");
    Tensor rotation = allocate(TensorShape{n, 4}, "SplatData.rotation");
    Tensor shN;
    if (e == 0) {
        shN = Tensor::zeros(TensorShape{0}, Device::CUDA, DataType::Float32);
    } else if (!alloc || sh_value_quant::enabled()) {
        shN = Tensor::zeros_direct(TensorShape{e}, e, Device::CUDA, DataType::Float32);
    } else {
        shN = alloc(TensorShape{e}, e, DataType::Float32, "SplatData.shN");
        shN.zero_();
    }
    Tensor deleted;
    if (any_deleted) {
        deleted = Tensor::zeros(TensorShape{n}, device, DataType::Bool);
    }

    std::vector<int> transform_indices(n);
    std::vector<int> source_indices;
    const bool need_source = n != total_gaussians;
    if (need_source) {
        source_indices.resize(n);
    }
    std::uint64_t o = 0;
    for (std::size_t i = 0; i < selected.size(); ++i) {
        const SplatData& m = *selected[i]->model;
        const std::uint64_t r = rows[i];
        if (r > 0) {
            means.slice(0, o, o + r).copy_(m.means());
            scaling.slice(0, o, o + r).copy_(m.scaling_raw());
            rotation.slice(0, o, o + r).copy_(m.rotation_raw());
            sh0.slice(0, o, o + r).copy_(m.sh0());
            opacity.slice(0, o, o + r).copy_(m.opacity_raw());
            if (k > 0 && m.shN().is_valid() && m.shN().numel() > 0 && m.max_sh_coeffs_rest() != 0) {
                // Compact storage goes through the canonical form; swizzled floats copy as stored.
                std::optional<SplatData> decoded;
                const Tensor* source = &m.shN();
                if (m.shN().dtype() != DataType::Float32 || m.shN_ieee_f16()) {
                    decoded.emplace(m.get_max_sh_degree(), m.means(), m.sh0(), m.shN_canonical(), m.scaling_raw(),
                                    m.rotation_raw(), m.opacity_raw(), m.get_scene_scale(),
                                    SplatData::ShNLayout::Canonical);
                    decoded->set_active_sh_degree(m.get_active_sh_degree());
                    source = &decoded->shN();
                }
                shN_swizzled_copy_contiguous(source->ptr<float>(), shN.ptr<float>(), r, o,
                                             static_cast<std::uint32_t>(m.max_sh_coeffs_rest()), k, shN.stream());
            }
            if (deleted.is_valid() && m.has_deleted_mask()) {
                deleted.slice(0, o, o + r).copy_(m.deleted());
            }
        }
        const int index = static_cast<int>(i);
        const std::uint64_t offset = selected[i]->offset;
        std::fill(transform_indices.begin() + static_cast<std::ptrdiff_t>(o),
                  transform_indices.begin() + static_cast<std::ptrdiff_t>(o + r), index);
        if (need_source) {
            for (std::uint64_t j = 0; j < r; ++j) {
                source_indices[o + j] = static_cast<int>(offset + j);
            }
        }
        o += r;
    }
    result.transform_indices = std::make_shared<Tensor>(
        Tensor::from_vector(transform_indices, TensorShape{n}, Device::CPU).to(Device::CUDA));
    if (need_source) {
        result.source_indices =
            std::make_shared<Tensor>(Tensor::from_vector(source_indices, TensorShape{n}, Device::CPU).to(Device::CUDA));
    }

    auto model = std::make_shared<SplatData>(d, std::move(means), std::move(sh0), std::move(shN), std::move(scaling),
                                             std::move(rotation), std::move(opacity),
                                             scale_sum / static_cast<float>(selected.size()),
                                             SplatData::ShNLayout::Swizzled);
    model->set_active_sh_degree(max_active);
    model->set_tensor_allocator(result.allocator);
    if (alloc && sh_value_quant::enabled() && model->apply_shN_value_quant()) {
        Tensor::trim_memory_pool();
    }
    if (deleted.is_valid()) {
        rebind_tensor(model->deleted(), std::move(deleted));
        model->refresh_deleted_count();
        model->notify_deleted_mask_changed();
    }
    result.model = std::move(model);
    result.inputs = std::move(inputs);
    return result;
}

// --- capture, request, worker and poll -------------------------------------------------------

Scene::CombinedModelBuild Scene::captureCombinedModelBuild(bool include_hidden) const {
    CombinedModelBuild build;
    build.generation = render_generation_.load(std::memory_order_acquire);
    build.include_hidden = include_hidden;
    std::uint64_t offset = 0;
    for (const auto& node : nodes_) {
        if (node->type != NodeType::SPLAT) {
            continue;
        }
        const std::uint64_t rows = node->model ? model_rows(*node->model) : node->gaussian_count;
        if (node->model) {
            build.inputs.push_back({borrowCombinedModel(node->model.get()),
                                    node->visible.get() && parentEffectivelyVisible(*node), offset});
        }
        offset += rows;
    }
    build.total_gaussians = offset;
    std::lock_guard lock(combined_model_mutex_);
    build.allocator = combined_model_allocator_;
    return build;
}

void Scene::requestCombinedModelBuild(bool include_hidden) const {
    pollCombinedModelBuild();
    requestCombinedModelBuildIfNeeded(include_hidden);
}

bool Scene::combinedModelBuildPending() const {
    if (combined_build_in_flight_.load(std::memory_order_acquire)) {
        return true;
    }
    std::lock_guard lock(combined_result_mutex_);
    return combined_result_ready_;
}

void Scene::requestCombinedModelBuildIfNeeded(bool include_hidden) const {
    if (combined_build_in_flight_.load(std::memory_order_acquire)) {
        return;
    }
    CombinedModelBuild capture = captureCombinedModelBuild(include_hidden);
    std::uint64_t selected = 0;
    std::uint64_t rows = 0;
    for (const CombinedModelBuildInput& input : capture.inputs) {
        if (include_hidden || input.visible) {
            ++selected;
            rows += model_rows(*input.model);
        }
    }
    if (selected < 2 || !(include_hidden || rows > kBackgroundBuildThreshold)) {
        return;
    }
    CombinedModelBuild stale;
    {
        std::lock_guard lock(combined_result_mutex_);
        if (combined_result_ready_) {
            stale = std::move(combined_result_);
            combined_result_ready_ = false;
        }
    }
    combined_build_in_flight_.store(true, std::memory_order_release);
    combined_worker_.reset();
    combined_worker_.emplace(
        [this, include_hidden](CombinedModelBuild build) { runCombinedModelWorker(this, include_hidden, std::move(build)); },
        std::move(capture));
}

void Scene::runCombinedModelWorker(const Scene* scene, bool include_hidden, CombinedModelBuild capture) {
    CombinedModelBuild result;
    try {
        result = buildCombinedModelCache(std::move(capture.inputs), capture.total_gaussians,
                                         std::move(capture.allocator), capture.generation, include_hidden);
        order_combined_build_outputs(result);
    } catch (const std::exception& error) {
        VNH_LOG_ERROR("Combined model worker failed: {}", error.what());
        result = CombinedModelBuild{};
    } catch (...) {
        VNH_LOG_ERROR("Combined model worker failed with an unknown exception");
        result = CombinedModelBuild{};
    }
    {
        std::lock_guard lock(scene->combined_result_mutex_);
        scene->combined_result_ = std::move(result);
        scene->combined_result_ready_ = true;
    }
    scene->combined_build_in_flight_.store(false, std::memory_order_release);
}

void Scene::pollCombinedModelBuild() const {
    if (!lifetime_registry_) {
        return;
    }
    if (!combined_worker_) {
        lifetime_registry_->collect();
        return;
    }
    if (combined_build_in_flight_.load(std::memory_order_acquire)) {
        return;
    }
    {
        CombinedModelBuild result;
        bool have_result = false;
        {
            std::lock_guard lock(combined_result_mutex_);
            if (combined_result_ready_) {
                result = std::move(combined_result_);
                combined_result_ready_ = false;
                have_result = true;
            }
        }
        if (combined_worker_->joinable()) {
            combined_worker_->join();
        }
        combined_worker_.reset();
        if (have_result) {
            cuda::Status wait = cuda::Status::Success;
            if (result.ready_event) {
                wait = cuda::event_synchronize(static_cast<cuda::Event>(result.ready_event.get()));
            }
            if (wait != cuda::Status::Success) {
                VNH_LOG_ERROR("Combined model worker result dropped: event wait failed: {} ({})",
                              cuda::get_error_name(wait), cuda::get_error_string(wait));
            } else if (!result.model) {
                VNH_LOG_ERROR("Combined model worker result dropped: no model was produced");
            } else if (!installCombinedModelCache(std::move(result))) {
                VNH_LOG_DEBUG("Combined model worker result dropped: cache generation is stale");
            }
        }
        // The result (and its borrows) ends here, before collection.
    }
    lifetime_registry_->collect();
}

void Scene::waitForCombinedModelBuild() const {
    if (combined_worker_ && combined_worker_->joinable()) {
        combined_worker_->join();
    }
    pollCombinedModelBuild();
}

// --- installing and dropping -----------------------------------------------------------------

bool Scene::installCombinedModelCache(CombinedModelBuild build) const {
    std::lock_guard lock(combined_model_mutex_);
    if (!build.model || build.generation != render_generation_.load(std::memory_order_acquire)) {
        return false;
    }
    combined_model_ = std::move(build.model);
    combined_model_include_hidden_ = build.include_hidden;
    transform_indices_ = std::move(build.transform_indices);
    source_indices_ = std::move(build.source_indices);
    direct_model_ = nullptr;
    combined_model_valid_.store(true, std::memory_order_release);
    visible_transforms_valid_ = false;
    invalidateVisibleSelectionMaskCache();
    return true;
}

bool Scene::installCombinedModelCache(std::shared_ptr<SplatData> model, std::uint64_t generation) const {
    CombinedModelBuild build;
    build.model = std::move(model);
    build.generation = generation;
    return installCombinedModelCache(std::move(build));
}

void Scene::dropCachedCombinedModelLocked() const {
    combined_model_.reset();
    combined_model_include_hidden_ = false;
    direct_model_ = nullptr;
    transform_indices_.reset();
    source_indices_.reset();
}

void Scene::setCombinedModelAllocator(TensorAllocator allocator) {
    std::lock_guard lock(combined_model_mutex_);
    combined_model_allocator_ = std::move(allocator);
    combined_model_valid_.store(false, std::memory_order_release);
    render_generation_.fetch_add(1, std::memory_order_acq_rel);
}

std::unique_lock<std::mutex> Scene::acquireCombinedModelExclusive() const {
    return std::unique_lock<std::mutex>(combined_model_mutex_);
}

void Scene::discardUnconsolidatedModelCache() const {
    if (consolidated_ || combined_build_in_flight_.load(std::memory_order_acquire)) {
        return;
    }
    pollCombinedModelBuild();
    if (!combined_model_) {
        return;
    }
    std::lock_guard lock(combined_model_mutex_);
    combined_model_.reset();
    combined_model_include_hidden_ = false;
    transform_indices_.reset();
    source_indices_.reset();
    invalidateVisibleSelectionMaskCache();
    combined_model_valid_.store(false, std::memory_order_release);
    visible_transforms_valid_ = false;
}

// --- reading the combined model --------------------------------------------------------------

const SplatData* Scene::getCombinedModel() const {
    pollCombinedModelBuild();
    if (combined_model_valid_.load(std::memory_order_acquire)) {
        rebuildModelCacheIfNeeded();
    } else {
        requestCombinedModelBuildIfNeeded(false);
        std::uint64_t visible_models = 0;
        std::uint64_t visible_rows = 0;
        for (const auto& node : nodes_) {
            if (node->model && node->visible.get() && parentEffectivelyVisible(*node)) {
                ++visible_models;
                visible_rows += model_rows(*node->model);
            }
        }
        if (nodes_.empty()) {
            waitForCombinedModelBuild();
            rebuildModelCacheIfNeeded();
        } else if (visible_models < 2 || visible_rows <= kBackgroundBuildThreshold) {
            if (visible_models <= 1) {
                waitForCombinedModelBuild();
            }
            rebuildModelCacheIfNeeded();
        }
        // Otherwise the background build serves the request; the previous model stays.
    }
    return direct_model_ != nullptr ? direct_model_ : combined_model_.get();
}

const SplatData* Scene::peekCombinedModel() const {
    return direct_model_ != nullptr ? direct_model_ : combined_model_.get();
}

bool Scene::hasPreparedCombinedModel() const { return peekCombinedModel() != nullptr; }

std::shared_ptr<Tensor> Scene::getTransformIndices() const {
    (void)getCombinedModel();
    if (!transform_indices_ && direct_model_ != nullptr) {
        transform_indices_ = std::make_shared<Tensor>(
            Tensor::zeros(TensorShape{model_rows(*direct_model_)}, Device::CUDA, DataType::Int32));
    }
    rebuildTransformCacheIfNeeded();
    return transform_indices_;
}

std::shared_ptr<Tensor> Scene::peekTransformIndices() const { return transform_indices_; }

void Scene::rebuildCacheIfNeeded() const {
    (void)getCombinedModel();
    rebuildTransformCacheIfNeeded();
}

void Scene::rebuildModelCacheIfNeeded() const { rebuildModelCacheIfNeeded(false); }

void Scene::rebuildModelCacheIfNeeded(bool for_consolidation) const {
    if (!for_consolidation) {
        if (combined_model_valid_.load(std::memory_order_acquire)) {
            return;
        }
        if (live_model_mutex_ != nullptr && !training_model_name_.empty()) {
            // The live training model is handed out as it is, without a lock.
            const SceneNode* node = getNode(training_model_name_);
            if (node == nullptr || !node->model) {
                return;
            }
            direct_model_ = node->model.get();
            combined_model_.reset();
            combined_model_include_hidden_ = false;
            combined_model_valid_.store(true, std::memory_order_release);
            return;
        }
    }

    std::shared_lock<std::shared_mutex> live_lock;
    if (live_model_mutex_ != nullptr && live_model_lock_depth() == 0) {
        live_lock = std::shared_lock<std::shared_mutex>(*live_model_mutex_, std::try_to_lock);
        if (!live_lock.owns_lock()) {
            return;
        }
    }
    std::lock_guard lock(combined_model_mutex_);
    if (!for_consolidation) {
        if (combined_model_valid_.load(std::memory_order_acquire)) {
            return;
        }
        if (consolidated_ && combined_model_) {
            source_indices_.reset();
            invalidateVisibleSelectionMaskCache();
            rebuildConsolidatedTransformIndices();
            combined_model_valid_.store(true, std::memory_order_release);
            return;
        }
    }

    VNH_LOG_DEBUG("Rebuilding combined model cache{}", for_consolidation ? " for consolidation" : "");
    direct_model_ = nullptr;

    std::vector<std::pair<const SceneNode*, std::uint64_t>> contributing;
    std::uint64_t total = 0;
    for (const auto& node : nodes_) {
        if (node->type != NodeType::SPLAT) {
            continue;
        }
        const std::uint64_t rows = node->model ? model_rows(*node->model) : node->gaussian_count;
        if (node->model && (for_consolidation || (node->visible.get() && parentEffectivelyVisible(*node)))) {
            contributing.emplace_back(node.get(), total);
        }
        total += rows;
    }
    VNH_LOG_DEBUG("rebuildModelCache: {} {} of {} nodes", contributing.size(),
                  for_consolidation ? "loaded" : "visible", nodes_.size());

    if (contributing.empty()) {
        dropCachedCombinedModelLocked();
    } else if (contributing.size() == 1 && !for_consolidation) {
        const SceneNode& node = *contributing.front().first;
        dropCachedCombinedModelLocked();
        direct_model_ = node.model.get();
        single_node_offset_ = contributing.front().second;
        single_node_total_gaussians_ = total;
        VNH_LOG_DEBUG("Single node: {} ({} gaussians)", node.name, model_rows(*node.model));
    } else {
        std::vector<CombinedModelBuildInput> inputs;
        inputs.reserve(contributing.size());
        for (const auto& [node, offset] : contributing) {
            inputs.push_back({borrowCombinedModel(node->model.get()), true, offset});
        }
        CombinedModelBuild build =
            buildCombinedModelCache(std::move(inputs), total, combined_model_allocator_,
                                    render_generation_.load(std::memory_order_acquire), for_consolidation);
        combined_model_ = std::move(build.model);
        combined_model_include_hidden_ = build.include_hidden;
        transform_indices_ = std::move(build.transform_indices);
        source_indices_ = std::move(build.source_indices);
        if (live_model_mutex_ != nullptr) {
            if (const cuda::Status status = cuda::device_synchronize(); status != cuda::Status::Success) {
                VNH_LOG_ERROR("rebuildModelCacheIfNeeded stream fence failed: {} ({})", cuda::get_error_name(status),
                              cuda::get_error_string(status));
            }
        }
    }
    invalidateVisibleSelectionMaskCache();
    combined_model_valid_.store(true, std::memory_order_release);
    visible_transforms_valid_ = false;
}

// --- live-model lock bookkeeping -----------------------------------------------------------

int& Scene::live_model_lock_depth() noexcept {
    thread_local int depth = 0;
    return depth;
}

void Scene::noteLiveModelLockAcquired() const noexcept { ++live_model_lock_depth(); }

void Scene::noteLiveModelLockReleased() const noexcept {
    int& depth = live_model_lock_depth();
    if (depth > 0) {
        --depth;
    }
}

// --- the lifetime registry and the scene's seams -------------------------------------------

std::shared_ptr<const SplatData> Scene::borrowCombinedModel(const SplatData* model) const {
    return lifetime_registry_->borrow(model);
}

std::unique_ptr<SplatData> Scene::retireCombinedModelIfInFlight(std::unique_ptr<SplatData> model) const {
    return lifetime_registry_ ? lifetime_registry_->retire(std::move(model)) : std::move(model);
}

void Scene::releaseCombinedModel() {
    std::lock_guard lock(combined_model_mutex_);
    dropCachedCombinedModelLocked();
}

void Scene::finishCombinedModelWorker() { waitForCombinedModelBuild(); }

void Scene::retireNodeModels() {
    for (const auto& node : nodes_) {
        if (node->model) {
            // What comes back is not borrowed and dies here.
            std::unique_ptr<SplatData> returned = retireCombinedModelIfInFlight(std::move(node->model));
        }
    }
}

} // namespace vnh::core
