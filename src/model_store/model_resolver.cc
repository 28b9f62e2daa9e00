/*
 * Gathers feature flags, stored settings, the performance profile and the catalog, and turns them
 * into one model for a task. read_setting folds its failures into nullopt, so callers fall back to
 * a default instead of failing, and the outcome of write_setting never changes what a caller gets
 * back. resolve_model then branches: transcription hands all its inputs to
 * resolve_transcription_model, while other tasks try the explicit id, the stored preference, the
 * ranked candidates and plain catalog order, in that sequence.
 */
#include "model_store/model_resolver.h"

#include <fmt/format.h>

#include "base/log.h"
#include "base/unicode.h"
#include "db/state.h"
#include "runtime/hardware_profile.h"
#include "runtime/performance_state.h"

namespace zarvo::model_store {
namespace {

constexpr std::string_view kLogTarget = "app_lib::ai_runtime::host::model_selection";

constexpr std::string_view kPreferencesSql =
    "SELECT value FROM app_settings WHERE key = 'task_model_preferences'";
constexpr std::string_view kPreferencesProbeSql =
    "SELECT value FROM app_settings WHERE key = 'task_model_preferences' LIMIT 1";
constexpr std::string_view kPolicySql =
    "SELECT value FROM app_settings WHERE key = 'transcription_model_policy' LIMIT 1";
constexpr std::string_view kPolicyWriteSql =
    "INSERT OR REPLACE INTO app_settings (key, value, created_at) VALUES "
    "('transcription_model_policy', ?, strftime('%s', 'now'))";
constexpr std::string_view kLowMemorySql =
    "SELECT value FROM app_settings WHERE key = 'transcription_low_memory_default_model_id' "
    "LIMIT 1";
constexpr std::string_view kGenerationSql =
    "SELECT value FROM app_settings WHERE key = 'model_defaults_generation' LIMIT 1";
constexpr std::string_view kChoiceSql =
    "SELECT value FROM app_settings WHERE key = 'model_defaults_migration_v1_choice' LIMIT 1";
constexpr std::string_view kLastSeenSql =
    "SELECT value FROM app_settings WHERE key = 'app_last_seen_version' LIMIT 1";
// REPLACE also overwrites a stored generation whose text did not parse, and created_at then holds
// the Unix time of that latest write.
constexpr std::string_view kGenerationWriteSql =
    "INSERT OR REPLACE INTO app_settings (key, value, created_at) VALUES "
    "('model_defaults_generation', ?, strftime('%s', 'now'))";
// Any key not listed here counts as workspace activity, and that includes
// transcription_model_policy, which this resolver writes itself. A new key that gets written in a
// fresh workspace counts too unless it is added to the list.
constexpr std::string_view kOtherKeysSql =
    "SELECT key FROM app_settings WHERE key NOT IN ('embedding_index_version', "
    "'face_pipeline_version', 'model_defaults_generation', 'model_defaults_migration_v1_choice', "
    "'app_last_seen_version')";

// Null means the state is not available; callers then act as if there were no handle. The shared
// pointer keeps the state alive for the length of the caller's query.
std::shared_ptr<db::DbState> db_state(const platform::shell::AppHandle& app) {
  auto state = app.try_state<db::DbState>();
  if (!state) {
    ZARVO_ERROR(kLogTarget, "model selection: {}", state.error().message());
    return nullptr;
  }
  return *state;
}

}  // namespace

ModelResolver::ModelResolver(std::optional<platform::shell::AppHandle> app, ResolverInputs inputs)
    : app_(std::move(app)), inputs_(std::move(inputs)) {}

std::vector<ai::ModelConfig> ModelResolver::catalog() const {
  return inputs_.catalog ? inputs_.catalog() : ai::ModelConfig::default_models();
}

// No handle, no state, a failed query, no row and a NULL value all come back as nullopt, so a
// caller cannot tell an unset key from an unreadable one.
std::optional<std::string> ModelResolver::read_setting(std::string_view sql) const {
  if (!app_) return std::nullopt;
  auto state = db_state(*app_);
  if (!state) return std::nullopt;
  auto row = state->read_pool().fetch_optional(sql);
  if (!row || !*row) return std::nullopt;
  auto value = (*row)->get<std::optional<std::string>>(std::size_t{0});
  if (!value || !*value) return std::nullopt;
  return **value;
}

void ModelResolver::write_setting(std::string_view label, std::string_view sql,
                                  std::string_view value) const {
  if (!app_) return;
  auto state = db_state(*app_);
  if (!state) return;
  // The callback captures owned copies, so it does not depend on the lifetime of the views passed
  // in.
  const std::string statement(sql);
  const std::string bound(value);
  auto written = state->write(label, std::chrono::milliseconds(kBootstrapWriteLimit),
                              [statement, bound](db::DbPool& pool) -> Status {
                                ZARVO_TRY(pool.execute(statement, bound));
                                return ok();
                              });
  // A failed bootstrap only means the next resolution derives it again.
  if (!written) ZARVO_WARN(kLogTarget, "{} failed: {}", label, written.error().message());
}

TaskModelPreferences ModelResolver::load_task_model_preferences() const {
  auto text = read_setting(kPreferencesSql);
  if (!text) return {};
  // Text that does not parse counts as no preferences at all, and resolution goes on without them.
  auto parsed = parse_task_model_preferences(*text);
  return parsed ? std::move(*parsed) : TaskModelPreferences{};
}

TranscriptionModelPolicy ModelResolver::get_transcription_model_policy(
    const TaskModelPreferences& preferences) const {
  if (!app_) {
    return preferences.preferences.contains(TaskType::kTranscription)
               ? TranscriptionModelPolicy::kManual
               : TranscriptionModelPolicy::kAuto;
  }
  // The stored text and the preferences are weighed together; the row is written only when the
  // decision asks for it, and the policy is returned whether or not that write succeeds.
  const auto decision = resolve_transcription_model_policy(read_setting(kPolicySql), preferences);
  if (decision.write_back) {
    write_setting("model_selection.bootstrap_transcription_policy", kPolicyWriteSql,
                  stored_text(decision.policy));
  }
  return decision.policy;
}

std::string ModelResolver::low_memory_default_model_id() const {
  auto value = read_setting(kLowMemorySql);
  if (value) {
    // A value of only blanks is treated like an unset one and yields the built-in default.
    const std::string_view trimmed = base::trim(*value);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return std::string(kDefaultLowMemoryTranscriptionModelId);
}

// Goes from direct evidence to indirect: rows in either table, then a non-empty set of
// preferences, then any other setting. The first hit ends the search.
bool ModelResolver::detect_existing_workspace_activity() const {
  if (!app_) return false;
  auto state = db_state(*app_);
  if (!state) return false;
  db::DbPool pool = state->read_pool();
  for (std::string_view table_sql : {"SELECT COUNT(*) FROM sources", "SELECT COUNT(*) FROM videos"}) {
    // A count that fails is skipped rather than reported, so the later checks can still find
    // activity.
    auto count = pool.fetch_scalar<std::int64_t>(table_sql);
    if (count && *count > 0) return true;
  }
  if (auto text = read_setting(kPreferencesProbeSql)) {
    auto parsed = parse_task_model_preferences(*text);
    if (parsed && !parsed->preferences.empty()) return true;
  }
  // One row is enough, whatever its key; a failed query reads as no activity.
  auto other = pool.fetch_optional(kOtherKeysSql);
  return other && *other;
}

// Tries the stored generation, then the stored migration choice, then an inference from the last
// seen version, the current version and workspace activity. A value that is present but does not
// parse falls through to the next source. Results of the last two are stored, so later calls
// normally stop at the first.
ModelDefaultsGeneration ModelResolver::get_model_defaults_generation() const {
  if (!app_) return ModelDefaultsGeneration::kQwenSmallV2;
  const std::string current = app_->package_info().version;
  if (auto stored = read_setting(kGenerationSql)) {
    if (auto generation = parse_model_defaults_generation(*stored)) return *generation;
  }
  if (auto stored = read_setting(kChoiceSql)) {
    if (auto choice = parse_model_defaults_migration_choice(*stored)) {
      const auto generation = generation_for(*choice);
      write_setting("model_selection.bootstrap_generation_from_choice", kGenerationWriteSql,
                    stored_text(generation));
      return generation;
    }
  }
  const auto last_seen = read_setting(kLastSeenSql);
  const bool activity = detect_existing_workspace_activity();
  const auto generation = infer_bootstrap_generation(last_seen, current, activity);
  write_setting("model_selection.bootstrap_generation", kGenerationWriteSql,
                stored_text(generation));
  return generation;
}

Result<ModelResolution> ModelResolver::resolve_model(
    TaskType task, std::optional<std::string_view> explicit_model_id,
    std::optional<std::string_view> preferred_model_id,
    std::optional<std::string_view> language_tag) const {
  const ai::FeatureFlags flags =
      inputs_.feature_flags ? inputs_.feature_flags() : ai::FeatureFlags::detect();
  // Checked before any setting is read, so a disabled feature also triggers no bootstrap write.
  if (!flags.task_model_selection_v1) {
    return make_errorf(ErrorKind::kUnavailable, "task_model_selection_v1_disabled:{}",
                       text_of(task));
  }
  const TaskModelPreferences preferences = load_task_model_preferences();
  (void)get_model_defaults_generation();  // bootstraps the setting; no choice depends on it
  const PerformanceProfile profile =
      inputs_.profile ? inputs_.profile() : runtime::get_performance_profile();
  const std::vector<ai::ModelConfig> records = catalog();

  // The returned view points into the local preferences, which must therefore outlive every use of
  // it below.
  auto preference = [&]() -> std::optional<std::string_view> {
    auto it = preferences.preferences.find(task);
    if (it == preferences.preferences.end()) return std::nullopt;
    return it->second;
  };

  if (task == TaskType::kTranscription) {
    TranscriptionChoiceInputs in;
    in.explicit_model_id = explicit_model_id;
    in.preferred_model_id = preferred_model_id;
    in.manual_model_id = preference();
    in.language_tag = language_tag;
    const std::string low_memory = app_ ? low_memory_default_model_id()
                                        : std::string(kDefaultLowMemoryTranscriptionModelId);
    in.low_memory_default_id = low_memory;
    in.ram_gb = inputs_.ram_gb ? inputs_.ram_gb() : runtime::detected_profile().ram_gb;
    in.profile = profile;
    // This may store the policy row, which detect_existing_workspace_activity would count as
    // activity. The generation is bootstrapped earlier in this method for that reason to hold no
    // sway: swapping the two could make a fresh workspace look used.
    in.manual = get_transcription_model_policy(preferences) == TranscriptionModelPolicy::kManual;
    return resolve_transcription_model(in, records);
  }

  const auto candidates = ranked_candidates_for_task(task, profile, records);
  // The explicit id wins over the stored preference. An id that finds no model for this task is
  // passed over without an error, so an unknown explicit id with a usable preference yields the
  // preferred model, still reported as kUserOverride.
  for (const auto& id : {explicit_model_id, preference()}) {
    if (!id) continue;
    if (auto record = find_model_for_task(task, *id, records)) {
      return build_resolution(*record, ModelSelectionReason::kUserOverride, candidates);
    }
  }
  if (!candidates.empty()) {
    return build_resolution(candidates.front(), ModelSelectionReason::kProfile, candidates);
  }
  // Reached only when the ranking is empty: the first record of the right type in catalog order is
  // taken, and no candidates are passed along with it.
  for (const ai::ModelConfig& record : records) {
    if (record.model_type != model_type_for(task)) continue;
    ModelResolution resolution;
    resolution.chosen_model = record;
    resolution.chosen_model_id = record.id;
    resolution.selection_reason = ModelSelectionReason::kProfile;
    return resolution;
  }
  return make_errorf(ErrorKind::kNotFound, "No model found for task {}", text_of(task));
}

}  // namespace zarvo::model_store
