-- add processing artifact registry
CREATE TABLE IF NOT EXISTS processing_artifacts (
    id TEXT PRIMARY KEY,
    owner_kind TEXT NOT NULL,
    owner_id TEXT NOT NULL,
    artifact_kind TEXT NOT NULL,
    fidelity TEXT NOT NULL,
    lifecycle_state TEXT NOT NULL,
    active_version_id TEXT,
    input_fingerprint TEXT,
    provenance_json TEXT,
    stale_reason TEXT,
    error_message TEXT,
    search_coverage TEXT,
    created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
    updated_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
    UNIQUE (owner_kind, owner_id, artifact_kind, fidelity)
);
CREATE INDEX IF NOT EXISTS idx_processing_artifacts_owner ON processing_artifacts(owner_kind, owner_id);
CREATE INDEX IF NOT EXISTS idx_processing_artifacts_kind ON processing_artifacts(owner_kind, owner_id, artifact_kind);
CREATE INDEX IF NOT EXISTS idx_processing_artifacts_state ON processing_artifacts(lifecycle_state);
CREATE TABLE IF NOT EXISTS processing_artifact_versions (
    id TEXT PRIMARY KEY,
    artifact_id TEXT NOT NULL,
    version_label TEXT NOT NULL,
    input_fingerprint TEXT,
    output_fingerprint TEXT,
    provenance_json TEXT,
    created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
    UNIQUE (artifact_id, input_fingerprint)
);
CREATE INDEX IF NOT EXISTS idx_processing_artifact_versions_artifact ON processing_artifact_versions(artifact_id, created_at DESC);
CREATE TABLE IF NOT EXISTS transcription_clean_segments (
    id TEXT PRIMARY KEY,
    video_id TEXT NOT NULL,
    transcription_id TEXT NOT NULL UNIQUE,
    text TEXT NOT NULL,
    start_time REAL NOT NULL,
    end_time REAL NOT NULL,
    normalization_version INTEGER NOT NULL DEFAULT 1,
    created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
    updated_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX IF NOT EXISTS idx_transcription_clean_segments_video ON transcription_clean_segments(video_id, start_time, end_time);
CREATE TABLE IF NOT EXISTS transcription_search_docs (
    id TEXT PRIMARY KEY,
    video_id TEXT NOT NULL,
    doc_index INTEGER NOT NULL,
    text TEXT NOT NULL,
    start_time REAL NOT NULL,
    end_time REAL NOT NULL,
    source_transcription_ids_json TEXT NOT NULL DEFAULT '[]',
    normalization_version INTEGER NOT NULL DEFAULT 1,
    created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
    updated_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
    UNIQUE (video_id, doc_index)
);
CREATE INDEX IF NOT EXISTS idx_transcription_search_docs_video ON transcription_search_docs(video_id, start_time, end_time);
-- No sync triggers: the writer maintains the full-text rows itself.
CREATE VIRTUAL TABLE IF NOT EXISTS transcription_search_docs_fts USING fts5(
    search_doc_id UNINDEXED,
    video_id UNINDEXED,
    text
);
