#pragma once

// The scene graph: a flat store of nodes that form a forest through parent ids, with
// lookups by id, name and UUID, the add family of operations, and change notification.
//
// Threads: the scene belongs to the thread that owns scene edits (the viewer thread, or
// the driver thread when headless). Registries, node fields and notifications take no
// lock; the only field other threads read is the atomic render generation. Every change
// is recorded as MutationType bits and announced synchronously on the mutating thread as
// one events::state::SceneChanged, once per outermost Transaction.
//
// Refusals are logged (warning; error for a duplicate live UUID) and reported as -1.
// Node ids are handed out in increasing order and never reused by insertion, not even
// after clear().

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/export.hpp"
#include "core/scene/scene_node.hpp"
#include "core/scene/selection_types.hpp"
#include "core/uuid.hpp"

namespace vnh::core {

// The name `base` if it is free in `taken`, else base_2, base_3, ... (the counter is
// appended to the base, never to an earlier candidate).
[[nodiscard]] VNH_CORE_API std::string makeUniqueNodeName(const std::unordered_set<std::string>& taken,
                                                          std::string_view base);

class VNH_CORE_API Scene {
public:
    // Change bits carried by SceneChanged.
    enum MutationType : std::uint32_t {
        NODE_ADDED = 0x1,
        NODE_REMOVED = 0x2,
        NODE_NAME_CHANGED = 0x4,
        NODE_REPARENTED = 0x8,
        TRANSFORM_CHANGED = 0x10,
        VISIBILITY_CHANGED = 0x20,
        MODEL_CHANGED = 0x40,
        SELECTION_CHANGED = 0x80,
        CLEARED = 0x100,
    };

    // Batches announcements: mutations recorded while any transaction is open are emitted
    // as one SceneChanged when the outermost one ends.
    class VNH_CORE_API Transaction {
    public:
        explicit Transaction(Scene& scene) noexcept;
        ~Transaction();
        Transaction(const Transaction&) = delete;
        Transaction& operator=(const Transaction&) = delete;

    private:
        Scene& scene_;
    };

    // An empty scene with the default selection group "Group 1" (announced as a
    // SELECTION_CHANGED, so a new scene emits one SceneChanged).
    Scene();
    ~Scene();
    Scene(const Scene&) = delete;
    Scene& operator=(const Scene&) = delete;

    // --- lookups (constant time; none changes the scene except getMutableNode) -----------

    [[nodiscard]] const SceneNode* getNode(std::string_view name) const;
    [[nodiscard]] const SceneNode* getNodeById(std::int32_t id) const;
    [[nodiscard]] const SceneNode* getNodeByUuid(const Uuid& uuid) const;
    // Invalidates the combined-model caches whenever the node exists, since the caller may
    // change its payload; read-only and hot paths use getNode.
    [[nodiscard]] SceneNode* getMutableNode(std::string_view name);
    [[nodiscard]] std::int32_t getNodeIdByName(std::string_view name) const;
    [[nodiscard]] std::int32_t getNodeIdByUuid(const Uuid& uuid) const;
    // The nil UUID for an unknown id.
    [[nodiscard]] Uuid getNodeUuid(std::int32_t id) const;
    // Storage (insertion) order.
    [[nodiscard]] std::vector<const SceneNode*> getNodes() const;
    [[nodiscard]] std::vector<std::int32_t> getRootNodes() const;
    [[nodiscard]] std::size_t getNodeCount() const noexcept { return nodes_.size(); }
    [[nodiscard]] bool hasNodes() const noexcept { return !nodes_.empty(); }
    // Safe to read from any thread.
    [[nodiscard]] std::uint64_t renderGeneration() const noexcept {
        return render_generation_.load(std::memory_order_acquire);
    }
    [[nodiscard]] std::uint64_t selectionGeneration() const noexcept {
        return selection_generation_.load(std::memory_order_acquire);
    }

    // --- the add family: the new id, or -1 --------------------------------------------------
    // An unknown or non-container parent is refused silently; insertion then applies its
    // own checks and messages.

    std::int32_t addGroup(std::string name, std::int32_t parent_id = -1);
    // An existing name is refused ("Cannot add duplicate splat node '{}'").
    std::int32_t addSplat(std::string name, std::unique_ptr<SplatData> model, std::int32_t parent_id = -1);
    // A SPLAT node whose payload is still to be loaded.
    std::int32_t addSplatPlaceholder(std::string name, std::int32_t parent_id = -1);
    std::int32_t addPointCloud(std::string name, std::shared_ptr<PointCloud> point_cloud,
                               std::int32_t parent_id = -1);
    // A taken name becomes name_2, name_3, ...
    std::int32_t addMesh(std::string name, std::shared_ptr<MeshData> mesh, std::int32_t parent_id = -1);
    std::int32_t addDataset(std::string name);
    std::int32_t addKeyframeGroup(std::string name, std::int32_t parent_id);
    // The node's transform is the keyframe's rotation with its position as translation.
    std::int32_t addKeyframe(std::string name, std::int32_t parent_id, std::unique_ptr<KeyframeData> keyframe);
    std::int32_t addPlySequence(std::string name, std::int32_t parent_id, std::uint64_t frame_count);

    // --- change notification --------------------------------------------------------------

    // Records the bits, applies their cache effects and, outside any transaction, emits
    // SceneChanged before returning. Nothing in a restore stage.
    void notifyMutation(MutationType type);
    // Invalidates the combined-model caches (advancing the render generation); no event.
    void markDirty();
    // Clears the combined model's valid flag and the visible-transform cache, and advances
    // the render generation. The cached model stays visible until it is rebuilt.
    void invalidateCache();
    // Marks the node's world transform and its whole subtree stale; stops at an unknown
    // node or one already marked.
    void markTransformDirty(std::int32_t id);
    // Drops the visible-node transform cache and advances the render generation.
    void invalidateTransformCache();

    // Removes every node inside one transaction and announces CLEARED; ids continue
    // where they were.
    void clear();

private:
    struct StringHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
    };

    // The one entry of nodes into the scene: checks, UUID, id, registries, observables,
    // storage and the NODE_ADDED record. The node is consumed in every case.
    std::int32_t insertNode(std::unique_ptr<SceneNode> node, bool allow_duplicate_name,
                            std::optional<std::int32_t> preferred_id);
    // Emits whatever is pending, open transactions or not.
    void flushMutations();
    [[nodiscard]] bool parentAcceptsAddFamilyChild(std::int32_t parent_id) const;
    [[nodiscard]] std::string makeUniqueName(std::string_view base) const;
    [[nodiscard]] SceneNode* findNode(std::int32_t id) const;
    // Splat and point-cloud capacities from the nodes, handed to the selection resize.
    void recomputeSelectionCapacities();

    // --- seams filled by the combined model, consolidation and selection ------------------

    // Creates "Group 1" with an automatic colour through the selection groups, which
    // records SELECTION_CHANGED.
    void createDefaultSelectionGroup();
    // Keeps the selection mask of `domain` in step with its new element count.
    void resizeSelectionIfSizeMismatch(SelectionDomain domain, std::uint64_t capacity);
    // Resets the selection masks, groups and counts after a clear.
    void resetSelectionState();
    void invalidateVisibleSelectionMaskCache() const;
    // A new SPLAT node ends consolidation: flag, slot table, consolidation generation,
    // cached combined model and direct-model shortcut.
    void dropConsolidation();
    // Releases the cached combined model (and its hidden-node flag), the direct-model
    // shortcut and the derived index tensors.
    void releaseCombinedModel();
    // Joins a running background combined-model build and collects its result.
    void finishCombinedModelWorker();
    // Hands every node's splat model to the combined-model lifetime registry, which keeps
    // those a background build still borrows.
    void retireNodeModels();
    // Releases the initial point cloud, scene centre, alpha and training-model bindings.
    void resetSceneData();

    std::vector<std::unique_ptr<SceneNode>> nodes_;
    std::unordered_map<std::int32_t, std::size_t> id_to_index_;
    std::unordered_map<std::string, std::int32_t, StringHash, std::equal_to<>> name_to_id_;
    std::unordered_map<Uuid, std::int32_t> uuid_to_id_;
    std::int32_t next_node_id_ = 0;
    std::uint32_t pending_mutations_ = 0;
    std::int32_t transaction_depth_ = 0;
    std::uint64_t structure_generation_ = 0;
    std::atomic<std::uint64_t> render_generation_{0};
    std::atomic<std::uint64_t> selection_generation_{0};
    std::atomic<std::uint64_t> consolidation_generation_{0};
    std::atomic<bool> combined_model_valid_{false};
    bool visible_transforms_valid_ = false;
    bool consolidated_ = false;
    bool restore_stage_ = false;
    Scene* live_scene_ = nullptr; // in a restore stage: the scene staged nodes report to
};

} // namespace vnh::core
