-- single user parity foundations
CREATE TABLE IF NOT EXISTS metadata_fields (
    id TEXT PRIMARY KEY,
    key TEXT NOT NULL UNIQUE,
    label TEXT,
    value_type TEXT NOT NULL DEFAULT 'text' CHECK (value_type IN ('text', 'number', 'boolean', 'date', 'enum')),
    applies_to_video INTEGER NOT NULL DEFAULT 1,
    applies_to_scene INTEGER NOT NULL DEFAULT 1,
    applies_to_source INTEGER NOT NULL DEFAULT 0,
    required INTEGER NOT NULL DEFAULT 0,
    is_auto_created INTEGER NOT NULL DEFAULT 0,
    created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')),
    updated_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now'))
);
CREATE INDEX IF NOT EXISTS idx_metadata_fields_value_type ON metadata_fields(value_type);
CREATE INDEX IF NOT EXISTS idx_metadata_fields_scope ON metadata_fields(applies_to_video, applies_to_scene, applies_to_source);
CREATE TABLE IF NOT EXISTS metadata_field_options (
    id TEXT PRIMARY KEY,
    field_id TEXT NOT NULL REFERENCES metadata_fields(id) ON DELETE CASCADE,
    value TEXT NOT NULL,
    label TEXT,
    sort_order INTEGER NOT NULL DEFAULT 0,
    created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')),
    UNIQUE (field_id, value)
);
CREATE INDEX IF NOT EXISTS idx_metadata_field_options_field ON metadata_field_options(field_id, sort_order);
CREATE TABLE IF NOT EXISTS metadata_presets (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    scope TEXT NOT NULL CHECK (scope IN ('video', 'scene', 'source')),
    description TEXT,
    created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')),
    updated_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now'))
);
CREATE INDEX IF NOT EXISTS idx_metadata_presets_scope ON metadata_presets(scope, name);
CREATE TABLE IF NOT EXISTS metadata_preset_entries (
    id TEXT PRIMARY KEY,
    preset_id TEXT NOT NULL REFERENCES metadata_presets(id) ON DELETE CASCADE,
    field_id TEXT NOT NULL REFERENCES metadata_fields(id) ON DELETE CASCADE,
    value TEXT NOT NULL,
    sort_order INTEGER NOT NULL DEFAULT 0,
    created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')),
    UNIQUE (preset_id, field_id)
);
CREATE INDEX IF NOT EXISTS idx_metadata_preset_entries_preset ON metadata_preset_entries(preset_id, sort_order);
CREATE TABLE IF NOT EXISTS solo_review_queues (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    icon TEXT,
    rules_json TEXT,
    legacy_filter_query TEXT,
    sort_order INTEGER NOT NULL DEFAULT 0,
    is_enabled INTEGER NOT NULL DEFAULT 1,
    created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')),
    updated_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now'))
);
CREATE INDEX IF NOT EXISTS idx_solo_review_queues_sort_order ON solo_review_queues(sort_order);
CREATE TABLE IF NOT EXISTS solo_review_items (
    id TEXT PRIMARY KEY,
    queue_id TEXT NOT NULL REFERENCES solo_review_queues(id) ON DELETE CASCADE,
    target_kind TEXT NOT NULL CHECK (target_kind IN ('video', 'moment', 'scene')),
    target_id TEXT NOT NULL,
    video_id TEXT,
    status TEXT NOT NULL CHECK (status IN ('todo', 'in_progress', 'approved', 'needs_edit', 'rejected', 'deferred')),
    note TEXT,
    priority INTEGER NOT NULL DEFAULT 0,
    created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')),
    updated_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')),
    completed_at TEXT
);
CREATE UNIQUE INDEX IF NOT EXISTS idx_solo_review_items_unique_target ON solo_review_items(queue_id, target_kind, target_id);
CREATE INDEX IF NOT EXISTS idx_solo_review_items_queue_status ON solo_review_items(queue_id, status, priority, updated_at DESC);
CREATE INDEX IF NOT EXISTS idx_solo_review_items_video ON solo_review_items(video_id, updated_at DESC);
CREATE TABLE IF NOT EXISTS solo_review_events (
    id TEXT PRIMARY KEY,
    item_id TEXT NOT NULL REFERENCES solo_review_items(id) ON DELETE CASCADE,
    event_type TEXT NOT NULL,
    from_status TEXT,
    to_status TEXT,
    note TEXT,
    created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now'))
);
CREATE INDEX IF NOT EXISTS idx_solo_review_events_item ON solo_review_events(item_id, created_at DESC);
CREATE TABLE IF NOT EXISTS nle_roundtrip_runs (
    id TEXT PRIMARY KEY,
    run_name TEXT NOT NULL,
    nle TEXT NOT NULL CHECK (nle IN ('premiere', 'resolve', 'fcpx')),
    status TEXT NOT NULL CHECK (status IN ('prepared', 'sent', 'imported', 'failed')),
    manifest_path TEXT,
    payload_dir TEXT,
    created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')),
    updated_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')),
    last_error TEXT
);
CREATE INDEX IF NOT EXISTS idx_nle_roundtrip_runs_created ON nle_roundtrip_runs(created_at DESC);
CREATE TABLE IF NOT EXISTS nle_roundtrip_imports (
    id TEXT PRIMARY KEY,
    run_id TEXT NOT NULL REFERENCES nle_roundtrip_runs(id) ON DELETE CASCADE,
    import_path TEXT NOT NULL,
    matched_count INTEGER NOT NULL DEFAULT 0,
    unmatched_count INTEGER NOT NULL DEFAULT 0,
    summary_json TEXT,
    created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now'))
);
CREATE INDEX IF NOT EXISTS idx_nle_roundtrip_imports_run ON nle_roundtrip_imports(run_id, created_at DESC);
CREATE TABLE IF NOT EXISTS nle_roundtrip_items (
    id TEXT PRIMARY KEY,
    run_id TEXT NOT NULL REFERENCES nle_roundtrip_runs(id) ON DELETE CASCADE,
    clip_id TEXT NOT NULL,
    source_video_id TEXT,
    source_file_path TEXT NOT NULL,
    source_file_name TEXT NOT NULL,
    start_seconds REAL NOT NULL,
    end_seconds REAL NOT NULL,
    payload_path TEXT NOT NULL,
    payload_format TEXT NOT NULL,
    matched_import_id TEXT REFERENCES nle_roundtrip_imports(id) ON DELETE SET NULL,
    matched_by TEXT,
    import_note TEXT,
    created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')),
    updated_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')),
    UNIQUE (run_id, clip_id)
);
CREATE INDEX IF NOT EXISTS idx_nle_roundtrip_items_run ON nle_roundtrip_items(run_id, created_at ASC);
CREATE INDEX IF NOT EXISTS idx_nle_roundtrip_items_video ON nle_roundtrip_items(source_video_id, start_seconds);
CREATE TABLE IF NOT EXISTS archive_locations (
    id TEXT PRIMARY KEY,
    label TEXT NOT NULL,
    path TEXT NOT NULL UNIQUE,
    is_default INTEGER NOT NULL DEFAULT 0,
    is_online INTEGER NOT NULL DEFAULT 1,
    created_at INTEGER NOT NULL DEFAULT (unixepoch()),
    updated_at INTEGER NOT NULL DEFAULT (unixepoch())
);
CREATE INDEX IF NOT EXISTS idx_archive_locations_default ON archive_locations(is_default, updated_at DESC);
CREATE TABLE IF NOT EXISTS storage_policies (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    config_json TEXT NOT NULL,
    enabled INTEGER NOT NULL DEFAULT 1,
    created_at INTEGER NOT NULL DEFAULT (unixepoch()),
    updated_at INTEGER NOT NULL DEFAULT (unixepoch())
);
CREATE TABLE IF NOT EXISTS storage_jobs (
    id TEXT PRIMARY KEY,
    job_type TEXT NOT NULL CHECK (job_type IN ('maintenance', 'archive', 'restore')),
    state TEXT NOT NULL CHECK (state IN ('queued', 'leased', 'running', 'paused', 'succeeded', 'failed', 'canceled')),
    payload_json TEXT,
    result_json TEXT,
    progress REAL NOT NULL DEFAULT 0,
    attempts INTEGER NOT NULL DEFAULT 0,
    max_attempts INTEGER NOT NULL DEFAULT 3,
    run_after_ts INTEGER NOT NULL DEFAULT (unixepoch()),
    lease_owner TEXT,
    lease_expires_ts INTEGER,
    last_error TEXT,
    created_at INTEGER NOT NULL DEFAULT (unixepoch()),
    updated_at INTEGER NOT NULL DEFAULT (unixepoch()),
    started_at INTEGER,
    finished_at INTEGER
);
CREATE INDEX IF NOT EXISTS idx_storage_jobs_claim ON storage_jobs(state, run_after_ts, created_at);
CREATE INDEX IF NOT EXISTS idx_storage_jobs_lease ON storage_jobs(state, lease_expires_ts);
CREATE INDEX IF NOT EXISTS idx_storage_jobs_created ON storage_jobs(created_at DESC);
CREATE TABLE IF NOT EXISTS video_archive_records (
    id TEXT PRIMARY KEY,
    video_id TEXT NOT NULL REFERENCES videos(id) ON DELETE CASCADE,
    location_id TEXT NOT NULL REFERENCES archive_locations(id) ON DELETE CASCADE,
    original_path TEXT NOT NULL,
    archived_path TEXT NOT NULL,
    checksum_sha256 TEXT,
    bytes INTEGER,
    status TEXT NOT NULL CHECK (status IN ('archived', 'restored', 'pending_restore', 'failed', 'copy_only')),
    archived_at INTEGER,
    restored_at INTEGER,
    created_at INTEGER NOT NULL DEFAULT (unixepoch()),
    updated_at INTEGER NOT NULL DEFAULT (unixepoch())
);
CREATE UNIQUE INDEX IF NOT EXISTS idx_video_archive_records_video_location ON video_archive_records(video_id, location_id);
CREATE INDEX IF NOT EXISTS idx_video_archive_records_status ON video_archive_records(status, updated_at DESC);
-- Every attribute key becomes a user-visible automatic text field (keys compared trimmed,
-- lower-cased; the label keeps one spelling of the group).
INSERT OR IGNORE INTO metadata_fields (
    id, key, label, value_type, applies_to_video, applies_to_scene, applies_to_source,
    required, is_auto_created, created_at, updated_at)
SELECT lower(hex(randomblob(16))), lower(trim(key)), MIN(trim(key)), 'text', 1, 1, 1, 0, 1,
       strftime('%Y-%m-%dT%H:%M:%fZ', 'now'), strftime('%Y-%m-%dT%H:%M:%fZ', 'now')
FROM attributes
WHERE trim(key) <> ''
GROUP BY lower(trim(key));
INSERT OR IGNORE INTO solo_review_queues (
    id, name, icon, rules_json, legacy_filter_query, sort_order, is_enabled, created_at, updated_at)
SELECT id, name, icon, NULL, filter_query, COALESCE(sort_order, 0), 1,
       strftime('%Y-%m-%dT%H:%M:%fZ', 'now'), strftime('%Y-%m-%dT%H:%M:%fZ', 'now')
FROM review_queues;
INSERT OR IGNORE INTO storage_policies (id, name, config_json, enabled, created_at, updated_at)
VALUES ('default', 'Default storage policy',
        '{"enableTieredCacheMigration":true,"enableSceneArchival":true,"enableOriginalMediaArchive":false,"archiveAfterDays":180,"restoreOnDemand":true}',
        1, unixepoch(), unixepoch());
