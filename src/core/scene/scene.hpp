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

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/export.hpp"
#include "core/scene/combined_model_registry.hpp"
#include "core/scene/scene_node.hpp"
#include "core/scene/selection_types.hpp"
#include "core/splat_data_sh.hpp"
#include "core/tensor/tensor.hpp"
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

    // --- selection groups and masks ---------------------------------------------------------
    // Masks hold one group id per element of their domain (0: not selected). The masks,
    // their has-selection flags and the selected count are guarded by the selection lock
    // (readers may run on any thread); groups and counts belong to the scene's thread.

    // The id of the new group (which becomes active); 0 once all 255 ids were handed out.
    // An empty name becomes "Group <id>"; the colour (0, 0, 0) picks a palette colour.
    std::uint8_t addSelectionGroup(const std::string& name, const glm::vec3& color);
    void removeSelectionGroup(std::uint8_t id);
    void renameSelectionGroup(std::uint8_t id, const std::string& name);
    void setSelectionGroupColor(std::uint8_t id, const glm::vec3& color);
    void setSelectionGroupLocked(std::uint8_t id, bool locked);
    [[nodiscard]] bool isSelectionGroupLocked(std::uint8_t id) const;
    [[nodiscard]] const SelectionGroup* getSelectionGroup(std::uint8_t id) const;
    [[nodiscard]] const std::vector<SelectionGroup>& getSelectionGroups() const noexcept { return selection_groups_; }
    [[nodiscard]] std::uint8_t getActiveSelectionGroup() const noexcept { return active_selection_group_; }
    void setActiveSelectionGroup(std::uint8_t id);
    // Unselects the group's elements in place (the masks keep their identity).
    void clearSelectionGroup(std::uint8_t id);
    // Drops both masks; the groups stay.
    void clearSelection();
    // Selects the given splat indices into group 1 (indices past the capacity are ignored).
    void setSelection(const std::vector<std::uint64_t>& indices);
    // A mask in full-scene order, or in the row order of the visible combined model.
    void setSelectionMask(std::shared_ptr<Tensor> mask);
    void setSelectionMask(SelectionDomain domain, std::shared_ptr<Tensor> mask);
    // Counts supplied by the caller instead of recomputed from the mask.
    void setSelectionMaskDeferred(std::shared_ptr<Tensor> mask, bool has_selection, std::uint64_t selected_count);
    void setSelectionMaskWithGroupCounts(std::shared_ptr<Tensor> mask, std::uint64_t selected_count,
                                         const std::array<std::uint64_t, 256>& group_counts);
    void applyDeferredSelectionCounts(std::uint64_t selected_count, const std::array<std::uint64_t, 256>& group_counts);
    // Recounts the groups from the masks when the counts are stale.
    void updateSelectionGroupCounts();
    [[nodiscard]] bool selectionGroupCountsDirty() const noexcept { return selection_counts_dirty_; }
    // The stored mask while it is flagged, valid and of the domain's current size; else null.
    [[nodiscard]] std::shared_ptr<Tensor> getSelectionMask(SelectionDomain domain) const;
    [[nodiscard]] std::shared_ptr<Tensor> getSelectionMask() const;
    [[nodiscard]] bool hasSelection() const;
    [[nodiscard]] std::uint64_t selectedCount() const;
    [[nodiscard]] std::uint64_t getSelectionCapacity(SelectionDomain domain) const;
    [[nodiscard]] std::uint64_t getSelectionGaussianCount() const;
    // Int32 [rows of the combined model]: each row's place in full-scene splat order; null
    // when the combined model is every splat node in order, or there is none.
    [[nodiscard]] std::shared_ptr<Tensor> getVisibleSelectionIndices() const;

    // --- selection state capture and restore -------------------------------------------------

    struct SelectionStateMetadata {
        std::vector<SelectionGroup> groups;
        std::uint8_t active_group_id = 0;
        std::uint8_t next_group_id = 1;
        bool has_selection = false;
    };
    // The splat-domain selection: a private copy of the mask and the group state.
    struct SelectionStateSnapshot {
        std::shared_ptr<Tensor> selection_mask;
        std::vector<SelectionGroup> groups;
        std::uint8_t active_group_id = 0;
        std::uint8_t next_group_id = 1;
        bool has_selection = false;
    };
    struct RestoreSelectionState {
        std::shared_ptr<Tensor> selection_mask;
        std::shared_ptr<Tensor> point_cloud_selection_mask;
        std::vector<SelectionGroup> groups;
        std::uint8_t active_group_id = 0;
        std::uint8_t next_group_id = 1;
        bool has_selection = false;
        bool has_point_cloud_selection = false;
    };
    using SelectionSlices = std::unordered_map<Uuid, Tensor>;

    [[nodiscard]] SelectionStateMetadata captureSelectionStateMetadata() const;
    [[nodiscard]] SelectionStateSnapshot captureSelectionState() const;
    void restoreSelectionState(const SelectionStateSnapshot& snapshot);
    // For a scene no other thread can reach yet: swaps the state in without lock, event or
    // notification; the caller announces the change.
    void installRestoreSelectionState(RestoreSelectionState state);
    // Back to the state of a new scene ("Group 1" active, no masks); one SceneChanged.
    void resetSelectionState();
    // Per node UUID, a copy of the node's part of the mask (nodes with a selected element).
    [[nodiscard]] SelectionSlices capturePerNodeSelectionSlices(SelectionDomain domain) const;
    [[nodiscard]] SelectionSlices capturePerNodeSelectionSlices() const;
    void applyPerNodeSelectionSlices(SelectionDomain domain, const SelectionSlices& slices);
    void applyPerNodeSelectionSlices(const SelectionSlices& slices);
    // A view of the node's rows of the splat mask (writes reach the scene's mask), or null.
    [[nodiscard]] std::shared_ptr<Tensor> selectionMaskSliceForNode(std::int32_t node_id) const;

    // --- visible selection views --------------------------------------------------------------
    // Returned tensors are shared with the scene: treat them as read-only.

    // The splat mask cut to the rows of the combined model (the full mask itself when every
    // splat node contributes); cached until the mask, model or generations change.
    [[nodiscard]] std::shared_ptr<Tensor> getVisibleSelectionMask() const;
    // One flag per row group of the combined model (consolidated slot, or visible splat
    // node): whether it belongs to the named node or lies below it. A crop box stands for
    // the node that carries it.
    [[nodiscard]] std::vector<bool> getSelectedNodeMask(const std::string& name) const;
    [[nodiscard]] std::vector<bool> getSelectedNodeMask(const std::vector<std::string>& names) const;

    // --- visible splat snapshots and deletion ------------------------------------------------

    // One visible splat node as private copies, for exports that run after the scene moved on.
    struct VNH_CORE_API SplatSnapshot {
        std::shared_ptr<SplatData> model;     // owned by no scene; shared by a consolidated snapshot's records
        glm::mat4 world_transform{1.0f};
        std::uint64_t row_offset = 0;
        std::uint64_t row_count = 0;
        std::int32_t sh_degree = 0;           // clamped to the model's range when materialised

        // The node's live rows at `sh_degree`: the snapshot's own model when it covers all of
        // it at its own degree (deleted rows stay then), else a cut copy. Any thread.
        // Throws std::runtime_error for a range outside the model.
        [[nodiscard]] std::shared_ptr<SplatData> materialize() const;
    };
    // One record per visible splat node, in slot order, copied on the device in one pass
    // (scene thread). Throws std::runtime_error when the copies cannot be made.
    [[nodiscard]] std::vector<SplatSnapshot> snapshotVisibleSplats() const;
    // Removes the soft-deleted Gaussians of every splat node after checking all of them;
    // the number removed (0 on refusal). Clears the selection.
    std::uint64_t applyDeleted();
    // Live (not soft-deleted) Gaussians per splat node id; the training node reports its
    // full count.
    [[nodiscard]] std::unordered_map<std::int32_t, std::uint64_t> getActiveGaussianCountsByNode() const;

    // --- crop boxes and ellipsoids ----------------------------------------------------------
    // A volume is the child of a splat, point cloud or container; a parent holds at most one
    // of each kind. New volumes are fitted to the parent's local bounds.

    // One volume to draw. `data` points into the node and lives until the node is removed
    // or its data replaced.
    template <class Data>
    struct RenderableVolume {
        std::int32_t node_id = -1;
        std::int32_t parent_id = -1;
        std::int32_t parent_visible_index = -1; // among the visible splat nodes, or -1
        const Data* data = nullptr;
        glm::mat4 world_transform{1.0f};
        glm::mat4 local_transform{1.0f};
        bool visible = false;        // effectively visible
        bool parent_visible = false; // the parent exists and is effectively visible
    };
    using RenderableCropBox = RenderableVolume<CropBoxData>;
    using RenderableEllipsoid = RenderableVolume<EllipsoidData>;

    // The parent's crop box (new or existing), or -1.
    std::int32_t addCropBox(std::string name, std::int32_t parent_id);
    // The parent's ellipsoid (new or existing), or -1.
    std::int32_t addEllipsoid(std::string name, std::int32_t parent_id);
    [[nodiscard]] const CropBoxData* getCropBoxData(std::int32_t id) const;
    [[nodiscard]] const EllipsoidData* getEllipsoidData(std::int32_t id) const;
    // Overwrite an existing record; no mutation is recorded (callers record MODEL_CHANGED).
    void setCropBoxData(std::int32_t id, const CropBoxData& data);
    void setEllipsoidData(std::int32_t id, const EllipsoidData& data);
    // The first child of that type, or -1 (any node type is accepted).
    [[nodiscard]] std::int32_t getCropBoxForSplat(std::int32_t id) const;
    [[nodiscard]] std::int32_t getEllipsoidForSplat(std::int32_t id) const;
    // The node's crop box, created as "<name>_cropbox" for a splat or point cloud; else -1.
    std::int32_t getOrCreateCropBoxForSplat(std::int32_t id);
    // Storage order; a volume that is neither effectively visible nor enabled is left out.
    [[nodiscard]] std::vector<RenderableCropBox> getRenderableCropBoxes() const;
    [[nodiscard]] std::vector<RenderableEllipsoid> getRenderableEllipsoids() const;

    // --- node transforms, visibility and bounds ---------------------------------------------
    // World transforms are cached per node and recomputed along dirty paths on first read,
    // also through a constant scene (scene thread only).

    // Copy of the local transform; identity for an unknown node.
    [[nodiscard]] glm::mat4 getNodeTransform(std::int32_t id) const;
    [[nodiscard]] glm::mat4 getNodeTransform(std::string_view name) const;
    // Refused for a locked node ("Cannot transform '{}': node is locked").
    void setNodeTransform(std::int32_t id, const glm::mat4& transform);
    void setNodeTransform(std::string_view name, const glm::mat4& transform);
    // Brought up to date; the constant identity for an unknown id.
    [[nodiscard]] const glm::mat4& getWorldTransform(std::int32_t id) const;
    void setNodeVisibility(std::int32_t id, bool visible);
    void setNodeVisibility(std::string_view name, bool visible);
    // The node's own flag and those of all its ancestors.
    [[nodiscard]] bool isNodeEffectivelyVisible(std::int32_t id) const;
    // Storage order: nodes with a splat model that are effectively visible.
    [[nodiscard]] std::vector<const SceneNode*> getVisibleNodes() const;
    // Consolidated scenes: one entry per slot; otherwise empty.
    [[nodiscard]] std::vector<bool> getNodeVisibilityMask() const;
    // Hides the current splat model and shows the next one: (hidden name, shown name), or
    // two empty strings when nothing changed.
    std::pair<std::string, std::string> cycleVisibilityWithNames();
    // Box of the node's payload and subtree in its local frame; false (outputs untouched)
    // when there is no geometry.
    bool getNodeBounds(std::int32_t id, glm::vec3& min, glm::vec3& max) const;
    [[nodiscard]] glm::vec3 getNodeBoundsCenter(std::int32_t id) const;

    // --- combined model of the visible splat nodes ------------------------------------------

    using TensorAllocator = SplatTensorAllocator;

    // One per splat node that has a model.
    struct CombinedModelBuildInput {
        std::shared_ptr<const SplatData> model; // borrowed: pins the node's model
        bool visible = false;                    // effectively visible (or forced)
        std::uint64_t offset = 0;                // first row among all splat nodes
    };

    // The unit of work of a build and its result; moved, never copied.
    struct VNH_CORE_API CombinedModelBuild {
        CombinedModelBuild();
        CombinedModelBuild(CombinedModelBuild&&) noexcept;
        CombinedModelBuild& operator=(CombinedModelBuild&&) noexcept;
        CombinedModelBuild(const CombinedModelBuild&) = delete;
        CombinedModelBuild& operator=(const CombinedModelBuild&) = delete;
        ~CombinedModelBuild();

        std::vector<CombinedModelBuildInput> inputs;
        std::uint64_t total_gaussians = 0;
        TensorAllocator allocator;
        std::shared_ptr<SplatData> model;
        std::shared_ptr<Tensor> transform_indices; // Int32 [n]: contributing input per row
        std::shared_ptr<Tensor> source_indices;    // Int32 [n]: row among all splat nodes
        std::shared_ptr<void> ready_event;         // a pooled event ordering the outputs
        cuda::Stream stream = nullptr;
        std::uint64_t generation = 0;
        bool include_hidden = false;
    };

    // The combined model, built or requested when stale; while a background build runs,
    // the previous one (null on a fresh scene).
    [[nodiscard]] const SplatData* getCombinedModel() const;
    // Never builds.
    [[nodiscard]] const SplatData* peekCombinedModel() const;
    [[nodiscard]] bool hasPreparedCombinedModel() const;
    [[nodiscard]] std::shared_ptr<Tensor> getTransformIndices() const;
    [[nodiscard]] std::shared_ptr<Tensor> peekTransformIndices() const;
    void requestCombinedModelBuild(bool include_hidden = false) const;
    [[nodiscard]] bool combinedModelBuildPending() const;
    [[nodiscard]] CombinedModelBuild captureCombinedModelBuild(bool include_hidden) const;
    // Needs no scene; runs on any thread.
    [[nodiscard]] static CombinedModelBuild buildCombinedModelCache(std::vector<CombinedModelBuildInput> inputs,
                                                                    std::uint64_t total_gaussians,
                                                                    TensorAllocator allocator,
                                                                    std::uint64_t generation, bool include_hidden);
    // Installs a build only while its generation is current.
    bool installCombinedModelCache(CombinedModelBuild build) const;
    bool installCombinedModelCache(std::shared_ptr<SplatData> model, std::uint64_t generation) const;
    void setCombinedModelAllocator(TensorAllocator allocator);
    // While held, nothing installs, rebuilds, captures or changes the allocator.
    [[nodiscard]] std::unique_lock<std::mutex> acquireCombinedModelExclusive() const;
    // Frees the cached copy of an unconsolidated scene.
    void discardUnconsolidatedModelCache() const;
    [[nodiscard]] std::shared_mutex* liveModelMutex() const noexcept { return live_model_mutex_; }
    // The owner of the live training model installs its mutex while training runs; the
    // scene only ever tries to lock it shared.
    void setLiveModelMutex(std::shared_mutex* mutex) noexcept { live_model_mutex_ = mutex; }
    // Called right after locking and right before unlocking the live model mutex.
    void noteLiveModelLockAcquired() const noexcept;
    void noteLiveModelLockReleased() const noexcept;
    [[nodiscard]] static int& live_model_lock_depth() noexcept;

    // --- consolidated node models and visible node slots ------------------------------------

    // Rows of one consolidated node, in row order of the consolidated model.
    struct ConsolidatedNodeSlot {
        std::int32_t node_id = -1;        // -1: tombstone of a removed node
        std::uint64_t gaussian_count = 0;
        std::int32_t sh_degree = -1;      // negative: the consolidated model's active degree
        friend bool operator==(const ConsolidatedNodeSlot&, const ConsolidatedNodeSlot&) = default;
    };
    struct ConsolidatedCompactionSnapshot {
        std::shared_ptr<SplatData> model;
        std::vector<ConsolidatedNodeSlot> slots; // orphaned slots marked -1
        std::uint64_t generation = 0;
        TensorAllocator allocator;
    };
    struct VisibleSplatNodeSlot {
        const SceneNode* node = nullptr;
        std::uint64_t slot_index = 0; // the value the node's rows carry in the transform indices
    };

    // Makes the combined model of all loaded splat nodes their only copy; the number of
    // nodes consolidated.
    std::uint64_t consolidateNodeModels();
    [[nodiscard]] bool isConsolidated() const noexcept { return consolidated_; }
    // Keeps the node models: consolidation does nothing from now on.
    void preserveSourceModels() noexcept { preserve_source_models_ = true; }
    // Compaction runs as capture (scene thread), compact (any thread), install (scene thread).
    [[nodiscard]] std::optional<ConsolidatedCompactionSnapshot> captureConsolidatedCompaction() const;
    [[nodiscard]] static std::shared_ptr<SplatData> compactConsolidatedSnapshot(
        const ConsolidatedCompactionSnapshot& snapshot, std::vector<ConsolidatedNodeSlot>& out_slots);
    bool installConsolidatedCompaction(const std::shared_ptr<SplatData>& model, std::vector<ConsolidatedNodeSlot> slots,
                                       std::uint64_t generation);
    // A new model of the node's live rows; the scene is not changed.
    [[nodiscard]] std::unique_ptr<SplatData> extractConsolidatedNodeModel(const Uuid& uuid) const;
    [[nodiscard]] std::vector<VisibleSplatNodeSlot> getVisibleSplatNodeSlots() const;
    [[nodiscard]] std::int32_t getVisibleNodeIndex(std::string_view name) const;
    [[nodiscard]] std::int32_t getVisibleNodeIndex(std::int32_t id) const;
    [[nodiscard]] std::vector<glm::mat4> getVisibleNodeTransforms() const;
    [[nodiscard]] std::vector<std::int32_t> getVisibleNodeActiveShDegrees() const;
    [[nodiscard]] std::uint64_t getTotalGaussianCount() const;
    [[nodiscard]] std::uint64_t getVisibleGaussianCount() const;

    // --- merging splat models with transforms -----------------------------------------------

    enum class MergeStorageMode : std::uint8_t {
        Copy = 0,        // the result always owns new storage
        AllowShared = 1, // one untransformed input without deletions shares its storage
    };
    // The live rows of every input moved by its transform, in input order; null for no
    // input or no surviving row. `sh_degree_limit` is -1 (none) or 0 to 3.
    [[nodiscard]] static std::unique_ptr<SplatData> mergeSplatsWithTransforms(
        const std::vector<std::pair<const SplatData*, glm::mat4>>& inputs,
        MergeStorageMode mode = MergeStorageMode::Copy, int sh_degree_limit = -1);

    // --- scene tree editing ------------------------------------------------------------------
    // Refusals are logged and change nothing. A removal outside a transaction announces one
    // SceneChanged per removed node; callers that want one event open a Transaction.

    // Unknown names and ids do nothing. Surviving nodes keep their selected elements.
    void removeNode(std::string name, bool keep_children);
    void removeNodeById(std::int32_t id, bool keep_children);
    // Every keyframe group and keyframe, announced once.
    void removeKeyframeNodes();
    // Whether the node now has the name.
    bool renameNode(std::int32_t id, const std::string& new_name);
    bool renameNode(std::string old_name, const std::string& new_name);
    // `index`: the insert-before position among the new siblings (negative: the end); the
    // world placement is kept. Whether anything changed.
    bool moveNode(std::int32_t id, std::int32_t new_parent_id, std::int32_t index);
    // Like a move to another parent, appended; a node moved to the top level keeps its
    // storage position. Whether the parent changed.
    bool reparent(std::int32_t id, std::int32_t new_parent_id);
    // The name of the copy of the node and its subtree ("<name>_copy", "<name>_copy_2", ...),
    // or an empty string.
    std::string duplicateNode(std::string_view name);
    // Replaces the group by one splat node of its members' live Gaussians in world space;
    // the new node's name (the group's), or an empty string.
    std::string mergeGroup(std::int32_t id);
    std::string mergeGroup(std::string name);
    void setNodeLocked(std::string_view name, bool locked);

    // --- restore stages and payload hydration -----------------------------------------------
    // A restore stage is a private Scene filled off to the side (it records and emits
    // nothing; its nodes report to the live scene) and handed to the live scene in one call.

private:
    // Only createRestoreStage can name it, so only it can build a stage.
    struct RestoreStageTag {
        explicit RestoreStageTag() = default;
    };

public:
    // Everything needed to bring one node back with its UUID; consumed by the restore.
    struct RestoreNodeDesc {
        Uuid uuid;                        // must not be nil
        std::int32_t id = -1;             // preferred id; negative lets the scene choose
        NodeType type = NodeType::SPLAT;
        std::string name;                 // must not be empty
        std::int32_t parent_id = -1;
        std::uint64_t gaussian_count = 0;
        glm::mat4 transform{1.0f};
        bool visible = true;
        bool locked = false;
        bool training_enabled = true;
        bool payload_diverged = false;
        PayloadHydrationState hydration_state = PayloadHydrationState::NOT_APPLICABLE;
        std::optional<GeorefPose> georef_pose;
        std::unique_ptr<SplatData> model;
        std::shared_ptr<PointCloud> point_cloud;
        std::shared_ptr<MeshData> mesh;
        std::unique_ptr<CropBoxData> cropbox;
        std::unique_ptr<EllipsoidData> ellipsoid;
        std::shared_ptr<Camera> camera;
        std::unique_ptr<KeyframeData> keyframe;
    };
    struct PayloadHydrationCommitReport {
        std::uint64_t hydrated = 0;     // staged payloads moved into live nodes
        std::uint64_t invalidated = 0;  // staged payload-bearing nodes not applied
        bool selection_restored = false;
    };
    using DetachedSplatModels = std::vector<std::pair<Uuid, std::unique_ptr<SplatData>>>;

    // Public only for createRestoreStage: the tag cannot be named elsewhere.
    Scene(RestoreStageTag, Scene& live);
    [[nodiscard]] static std::unique_ptr<Scene> createRestoreStage(Scene& live);
    [[nodiscard]] bool isRestoreStage() const noexcept { return restore_stage_; }
    // The new id, or -1 after an error line; the description's payload dies with it on refusal.
    std::int32_t restoreNodeWithUuid(RestoreNodeDesc desc);
    // Exchanges the stage's content with this scene's and returns the stage holding the
    // previous content; no event. Refused (null, the stage is destroyed, nothing changes)
    // while a Transaction is open on this scene, or for a stage of another scene.
    [[nodiscard]] std::unique_ptr<Scene> commitRestoreStage(std::unique_ptr<Scene> stage);
    // Moves staged payloads into the live nodes with the same UUID that still wait for them.
    PayloadHydrationCommitReport commitPayloadHydrationStage(std::unique_ptr<Scene> stage, bool adopt_selection);
    // False for an unknown UUID; a change outside a stage records MODEL_CHANGED.
    bool setPayloadHydrationState(const Uuid& uuid, PayloadHydrationState state);
    void markPayloadDiverged(std::int32_t id);
    // Takes the splat models out of the node (and its subtree unless `keep_children`)
    // before a removal; models a background build still borrows stay with the build.
    [[nodiscard]] DetachedSplatModels detachSplatModelsForRemoval(std::int32_t id, bool keep_children);

    // --- scene cameras and scene-level data --------------------------------------------------
    // A camera node is a CAMERA node with a camera; CAMERA nodes without one are ignored
    // except by setCameraTrainingEnabled.

    struct CameraTrainingCounts {
        std::uint64_t enabled = 0;
        std::uint64_t total = 0;
    };
    struct VisibleMesh {
        const MeshData* mesh = nullptr;
        glm::mat4 world_transform{1.0f};
        std::int32_t node_id = -1;
        bool is_selected = false; // filled by the viewer
    };

    // A taken name becomes name_2, name_3, ...; `camera` must not be null.
    std::int32_t addCamera(std::string name, std::int32_t parent_id, std::shared_ptr<Camera> camera);
    // The name is not made unique: a taken name is refused.
    std::int32_t addCameraGroup(std::string name, std::int32_t parent_id, std::uint64_t camera_count);
    void setCameraTrainingEnabled(std::int32_t id, bool enabled);
    void setCameraTrainingEnabled(std::string_view name, bool enabled);
    // True for a uid no camera has.
    [[nodiscard]] bool isCameraTrainingEnabled(std::int32_t camera_uid) const;
    [[nodiscard]] std::unordered_set<std::int32_t> getTrainingDisabledCameraUids() const;
    [[nodiscard]] std::uint64_t getActiveCameraCount() const;
    [[nodiscard]] std::vector<std::shared_ptr<Camera>> getActiveCameras() const;
    // Cached until the structure or render generation moves; the reference lives until the
    // next rebuild (scene thread only).
    [[nodiscard]] const std::vector<std::shared_ptr<Camera>>& getAllCamerasCached() const;
    [[nodiscard]] std::vector<std::shared_ptr<Camera>> getAllCameras() const;
    [[nodiscard]] const std::vector<std::shared_ptr<const Camera>>& getVisibleCamerasCached() const;
    [[nodiscard]] std::vector<std::shared_ptr<const Camera>> getVisibleCameras() const;
    [[nodiscard]] std::shared_ptr<const Camera> getCameraByUid(std::int32_t camera_uid) const;
    [[nodiscard]] std::optional<glm::mat4> getCameraSceneTransformByUid(std::int32_t camera_uid) const;
    [[nodiscard]] std::vector<glm::mat4> getVisibleCameraSceneTransforms() const;
    [[nodiscard]] CameraTrainingCounts getCameraTrainingCounts(std::int32_t group_id) const;
    // Matches the node by camera identity; no notification.
    bool setCameraDepthPath(const Camera* camera, const std::filesystem::path& path);
    // The number of camera nodes visited, changed or not; no notification.
    std::uint64_t rebaseCameraAssetPaths(const std::filesystem::path& old_root, const std::filesystem::path& new_root);
    // Display names of the cameras whose image file is gone, in node order.
    std::vector<std::string> revalidateCameraImagePresence();
    [[nodiscard]] std::uint64_t cameraListGeneration() const noexcept { return structure_generation_; }
    [[nodiscard]] std::shared_ptr<PointCloud> getInitialPointCloud() const { return initial_point_cloud_; }
    void setInitialPointCloud(std::shared_ptr<PointCloud> point_cloud);
    [[nodiscard]] bool isPointCloudModified() const noexcept { return point_cloud_modified_; }
    void setPointCloudModified(bool modified) noexcept { point_cloud_modified_ = modified; }
    [[nodiscard]] const Tensor& getSceneCenter() const noexcept { return scene_center_; }
    void setSceneCenter(Tensor center);
    [[nodiscard]] bool imagesHaveAlpha() const noexcept { return images_have_alpha_; }
    void setImagesHaveAlpha(bool value) noexcept { images_have_alpha_ = value; }
    [[nodiscard]] std::vector<VisibleMesh> getVisibleMeshes() const;

    // --- training model binding and node model exchange -------------------------------------
    // The binding is by UUID and resolved anew by every query; failures are logged and leave
    // it cleared.

    void setTrainingModelNode(const Uuid& uuid);
    void setTrainingModelNode(const std::string& name);
    void setTrainingModelNode(std::int32_t id);
    // Binds (or creates as a root SPLAT node) the named node with a model from a checkpoint;
    // the model is consumed in every case.
    void setTrainingModel(std::unique_ptr<SplatData> model, const std::string& name);
    [[nodiscard]] SplatData* getTrainingModel();
    [[nodiscard]] const SplatData* getTrainingModel() const;
    [[nodiscard]] std::uint64_t getTrainingModelGaussianCount() const;
    [[nodiscard]] std::int32_t getTrainingModelNodeId() const;
    [[nodiscard]] const std::string& getTrainingModelNodeName() const noexcept { return training_model_name_; }
    [[nodiscard]] const Uuid& getTrainingModelNodeUuid() const noexcept { return training_model_uuid_; }
    // True once any camera node exists; the model is not considered.
    [[nodiscard]] bool hasTrainingData() const;
    [[nodiscard]] bool isTrainingModelEffectivelyVisible() const;
    // After densification, on the training thread under the live-model and combined-model
    // locks the caller holds; takes no lock itself.
    void syncTrainingModelTopology(std::uint64_t gaussian_count);
    // Refusals log and destroy the model; drops consolidation and the cached combined model.
    void replaceNodeModel(const std::string& name, std::unique_ptr<SplatData> model);
    // The previous model, or null when a background build still borrows it; an unknown
    // name hands `model` back.
    std::unique_ptr<SplatData> swapNodeModel(const std::string& name, std::unique_ptr<SplatData> model);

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
    mutable std::atomic<bool> combined_model_valid_{false};
    mutable bool visible_transforms_valid_ = false;
    bool consolidated_ = false;
    bool restore_stage_ = false;
    Scene* live_scene_ = nullptr; // in a restore stage: the scene staged nodes report to

    // --- transforms, combined model and consolidation ----------------------------------------

    void updateWorldTransform(const SceneNode& node) const;
    void rebuildTransformCacheIfNeeded() const;
    [[nodiscard]] bool parentEffectivelyVisible(const SceneNode& node) const;
    void rebuildCacheIfNeeded() const;
    void rebuildModelCacheIfNeeded() const;
    void rebuildModelCacheIfNeeded(bool for_consolidation) const;
    void requestCombinedModelBuildIfNeeded(bool include_hidden) const;
    void pollCombinedModelBuild() const;
    void waitForCombinedModelBuild() const;
    [[nodiscard]] std::shared_ptr<const SplatData> borrowCombinedModel(const SplatData* model) const;
    // Null when a build still borrows the model (the registry destroys it later).
    [[nodiscard]] std::unique_ptr<SplatData> retireCombinedModelIfInFlight(std::unique_ptr<SplatData> model) const;
    static void runCombinedModelWorker(const Scene* scene, bool include_hidden, CombinedModelBuild capture);
    // Drops the cached model, the direct pointer and the index tensors (caller holds the
    // combined-model mutex where other threads may install).
    void dropCachedCombinedModelLocked() const;
    void removeConsolidatedNodeData(std::int32_t node_id);
    void rebuildConsolidatedTransformIndices() const;
    [[nodiscard]] bool consolidatedWithSlots() const noexcept { return consolidated_ && !consolidated_slots_.empty(); }
    // Index among the visible splat slots of the first visible node `matches` accepts; -1 when none.
    [[nodiscard]] std::int32_t visibleNodeIndexWhere(const std::function<bool(const SceneNode&)>& matches) const;
    void removeNodeInternal(std::int32_t id, bool keep_children);
    // The copy of one node under `parent_id`; -1 when the node's kind is not copied.
    std::int32_t duplicateOne(const SceneNode& source, std::int32_t parent_id);

    mutable std::vector<glm::mat4> visible_transforms_;
    // Combined model (mutable: built from constant operations).
    mutable std::shared_ptr<SplatData> combined_model_;
    mutable bool combined_model_include_hidden_ = false;
    mutable const SplatData* direct_model_ = nullptr; // a node's own model, takes precedence
    mutable std::uint64_t single_node_offset_ = 0;    // the direct node's first row among all splat nodes
    mutable std::uint64_t single_node_total_gaussians_ = 0;
    mutable std::shared_ptr<Tensor> transform_indices_;
    mutable std::shared_ptr<Tensor> source_indices_; // null when every splat node contributes
    mutable std::mutex combined_model_mutex_;         // cached model, allocator, slot table, installs
    TensorAllocator combined_model_allocator_;
    mutable std::mutex combined_result_mutex_;        // never held with the combined-model mutex
    mutable CombinedModelBuild combined_result_;
    mutable bool combined_result_ready_ = false;
    mutable std::atomic<bool> combined_build_in_flight_{false};
    mutable std::optional<std::jthread> combined_worker_;
    std::shared_ptr<CombinedModelBuildLifetimeRegistry> lifetime_registry_ =
        std::make_shared<CombinedModelBuildLifetimeRegistry>();
    std::shared_mutex* live_model_mutex_ = nullptr;   // not owned
    // Consolidation: slot table changed under the combined-model mutex.
    std::vector<ConsolidatedNodeSlot> consolidated_slots_;
    bool preserve_source_models_ = false;
    // The training-model binding, read by the combined model.
    Uuid training_model_uuid_;
    std::string training_model_name_;

    // --- scene cameras and scene-level data ---------------------------------------------------

    [[nodiscard]] bool passesVisibilityFilter(const SceneNode& node) const;

    std::shared_ptr<PointCloud> initial_point_cloud_;
    bool point_cloud_modified_ = false;
    Tensor scene_center_;
    bool images_have_alpha_ = false;
    template <class T>
    struct CameraListCache {
        std::vector<std::shared_ptr<T>> cameras;
        std::uint64_t render_generation = 0;
        std::uint64_t structure_generation = 0;
        bool valid = false;
    };
    mutable CameraListCache<Camera> all_cameras_cache_;
    mutable CameraListCache<const Camera> visible_cameras_cache_;

    // --- selection (groups, masks, capture and views) ----------------------------------------

    [[nodiscard]] SelectionGroup* findGroup(std::uint8_t id);
    [[nodiscard]] const SelectionGroup* findGroup(std::uint8_t id) const;
    [[nodiscard]] std::uint64_t currentSelectionCapacity(SelectionDomain domain) const;
    [[nodiscard]] std::uint64_t currentSelectionCapacity() const;
    [[nodiscard]] std::uint64_t nodeSelectionCapacity(const SceneNode& node, SelectionDomain domain) const;
    // A splat mask in full-scene order without soft-deleted Gaussians, or null; `count`
    // (when given) receives its non-zero elements and an all-zero mask becomes null.
    [[nodiscard]] std::shared_ptr<Tensor> normalizeSelectionMask(std::shared_ptr<Tensor> mask, std::uint64_t capacity,
                                                                 std::uint64_t* count) const;
    // 1 for every live Gaussian, 0 for soft-deleted ones; cached by deletion fingerprint.
    [[nodiscard]] const Tensor& liveSelectionMask(std::uint64_t capacity, Device device, DataType dtype) const;
    void applySelectionGroupCounts(const std::array<std::uint64_t, 256>& counts);
    void clearSelectionGroupCounts();
    // Stores a normalised splat mask with its count, then SelectionChanged and the mutation.
    void storeSplatSelection(std::shared_ptr<Tensor> mask, std::uint64_t count);
    // SELECTION_CHANGED as notifyMutation records it (nothing in a restore stage).
    void notifySelectionMutation();
    void emitSelectionChanged(bool has_selection, std::uint64_t count) const;
    void resizeSelectionIfSizeMismatch(std::uint64_t capacity);
    // Throws SelectionTopologyError (after logging) when a consolidated slot table no longer
    // matches the nodes.
    void validateConsolidatedSelectionTopology() const;

    mutable std::shared_mutex selection_mutex_; // guards the masks, their flags and the count
    std::shared_ptr<Tensor> selection_mask_;
    std::shared_ptr<Tensor> point_cloud_selection_mask_;
    bool has_selection_ = false;
    bool has_point_cloud_selection_ = false;
    std::uint64_t selected_count_ = 0;
    std::vector<SelectionGroup> selection_groups_;
    std::uint8_t active_selection_group_ = 0;
    std::uint8_t next_selection_group_id_ = 1; // 0: all 255 ids handed out
    bool selection_counts_dirty_ = true;

    struct LiveSelectionMaskCache {
        Tensor mask;
        std::uint64_t capacity = 0;
        Device device = Device::CPU;
        DataType dtype = DataType::Float32;
        const SplatData* combined_model = nullptr;
        std::uint64_t fingerprint = 0;
    };
    mutable LiveSelectionMaskCache live_selection_mask_cache_;

    struct VisibleSelectionMaskCache {
        std::shared_ptr<Tensor> mask;
        const Tensor* source_mask = nullptr;
        const SplatData* combined_model = nullptr;
        const Tensor* source_indices = nullptr;
        std::uint64_t selection_generation = 0;
        std::uint64_t render_generation = 0;
    };
    mutable VisibleSelectionMaskCache visible_selection_mask_cache_;
};

} // namespace vnh::core
