-- montage draft workflow
CREATE TABLE IF NOT EXISTS montage_drafts (
  id TEXT PRIMARY KEY,
  seed_moment_id TEXT NOT NULL,
  seed_video_id TEXT NOT NULL REFERENCES videos(id) ON DELETE CASCADE,
  collection_id TEXT REFERENCES collections(id) ON DELETE SET NULL,
  linked_collection_id TEXT REFERENCES collections(id) ON DELETE SET NULL,
  persona_profile TEXT NOT NULL DEFAULT 'family_best_of',
  duration_preset TEXT NOT NULL,
  generation_mode TEXT NOT NULL,
  auto_create INTEGER NOT NULL DEFAULT 1,
  status TEXT NOT NULL DEFAULT 'draft',
  confidence REAL NOT NULL DEFAULT 0.0,
  metadata_json TEXT NOT NULL DEFAULT '{}',
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);

CREATE INDEX IF NOT EXISTS idx_montage_drafts_seed_video ON montage_drafts(seed_video_id, created_at DESC);

CREATE TABLE IF NOT EXISTS montage_draft_sections (
  id TEXT PRIMARY KEY,
  draft_id TEXT NOT NULL REFERENCES montage_drafts(id) ON DELETE CASCADE,
  title TEXT NOT NULL,
  summary TEXT,
  rationale TEXT,
  confidence REAL NOT NULL DEFAULT 0.0,
  order_index INTEGER NOT NULL,
  cluster_key TEXT,
  starts_at REAL,
  ends_at REAL,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);

CREATE INDEX IF NOT EXISTS idx_montage_draft_sections_draft_order ON montage_draft_sections(draft_id, order_index);

CREATE TABLE IF NOT EXISTS montage_draft_clips (
  id TEXT PRIMARY KEY,
  draft_id TEXT NOT NULL REFERENCES montage_drafts(id) ON DELETE CASCADE,
  section_id TEXT NOT NULL REFERENCES montage_draft_sections(id) ON DELETE CASCADE,
  video_id TEXT NOT NULL REFERENCES videos(id) ON DELETE CASCADE,
  candidate_id TEXT REFERENCES montage_candidates(id) ON DELETE SET NULL,
  source_topic_section_id TEXT,
  source_scene_id TEXT,
  source_highlight_id TEXT,
  start_time REAL NOT NULL,
  end_time REAL NOT NULL,
  confidence REAL NOT NULL DEFAULT 0.0,
  rationale TEXT,
  order_index INTEGER NOT NULL,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);

CREATE INDEX IF NOT EXISTS idx_montage_draft_clips_draft_order ON montage_draft_clips(draft_id, order_index);

CREATE INDEX IF NOT EXISTS idx_montage_draft_clips_section_order ON montage_draft_clips(section_id, order_index);

CREATE TABLE IF NOT EXISTS montage_draft_suggestions (
  id TEXT PRIMARY KEY,
  draft_id TEXT NOT NULL REFERENCES montage_drafts(id) ON DELETE CASCADE,
  query TEXT NOT NULL,
  reason TEXT,
  confidence REAL NOT NULL DEFAULT 0.0,
  order_index INTEGER NOT NULL,
  created_at TEXT NOT NULL
);

CREATE INDEX IF NOT EXISTS idx_montage_draft_suggestions_draft_order ON montage_draft_suggestions(draft_id, order_index);

CREATE TABLE IF NOT EXISTS montage_draft_versions (
  id TEXT PRIMARY KEY,
  draft_id TEXT NOT NULL REFERENCES montage_drafts(id) ON DELETE CASCADE,
  version_number INTEGER NOT NULL,
  source_job_id TEXT,
  snapshot_json TEXT NOT NULL,
  created_at TEXT NOT NULL
);

CREATE UNIQUE INDEX IF NOT EXISTS idx_montage_draft_versions_unique ON montage_draft_versions(draft_id, version_number);

CREATE TABLE IF NOT EXISTS montage_draft_collection_links (
  draft_id TEXT PRIMARY KEY REFERENCES montage_drafts(id) ON DELETE CASCADE,
  collection_id TEXT NOT NULL REFERENCES collections(id) ON DELETE CASCADE,
  synced_at TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS montage_generation_jobs (
  id TEXT PRIMARY KEY,
  draft_id TEXT REFERENCES montage_drafts(id) ON DELETE SET NULL,
  job_type TEXT NOT NULL,
  status TEXT NOT NULL DEFAULT 'queued',
  phase TEXT NOT NULL DEFAULT 'queued',
  progress REAL NOT NULL DEFAULT 0.0,
  payload_json TEXT NOT NULL,
  result_json TEXT,
  error TEXT,
  created_at TEXT NOT NULL,
  started_at TEXT,
  finished_at TEXT
);

CREATE INDEX IF NOT EXISTS idx_montage_generation_jobs_status_created ON montage_generation_jobs(status, created_at DESC);
