-- montage projects
CREATE TABLE IF NOT EXISTS montage_projects (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  description TEXT,
  criteria_json TEXT NOT NULL,
  status TEXT NOT NULL DEFAULT 'draft',
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS montage_runs (
  id TEXT PRIMARY KEY,
  project_id TEXT NOT NULL REFERENCES montage_projects(id) ON DELETE CASCADE,
  run_type TEXT NOT NULL,
  status TEXT NOT NULL,
  progress REAL NOT NULL DEFAULT 0.0,
  total_videos INTEGER NOT NULL DEFAULT 0,
  processed_videos INTEGER NOT NULL DEFAULT 0,
  duration_ms INTEGER,
  error TEXT,
  started_at TEXT,
  finished_at TEXT,
  created_at TEXT NOT NULL
);

CREATE INDEX IF NOT EXISTS idx_montage_runs_project ON montage_runs(project_id, created_at DESC);

CREATE TABLE IF NOT EXISTS montage_candidates (
  id TEXT PRIMARY KEY,
  project_id TEXT NOT NULL REFERENCES montage_projects(id) ON DELETE CASCADE,
  video_id TEXT NOT NULL REFERENCES videos(id) ON DELETE CASCADE,
  source_scene_id TEXT,
  source_highlight_id TEXT,
  start_time REAL NOT NULL,
  end_time REAL NOT NULL,
  summary TEXT,
  vision_description TEXT,
  thumbnail_path TEXT,
  event_cluster_id TEXT,
  score REAL NOT NULL,
  score_breakdown_json TEXT NOT NULL,
  status TEXT NOT NULL DEFAULT 'suggested',
  sequence_index INTEGER,
  locked_bounds INTEGER NOT NULL DEFAULT 0,
  user_notes TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);

CREATE INDEX IF NOT EXISTS idx_montage_candidates_project_status_score
ON montage_candidates(project_id, status, score DESC);

CREATE INDEX IF NOT EXISTS idx_montage_candidates_project_sequence
ON montage_candidates(project_id, sequence_index);

-- One candidate per project, video and window at a tenth of a second.
CREATE UNIQUE INDEX IF NOT EXISTS idx_montage_candidates_unique_window
ON montage_candidates(project_id, video_id, CAST(ROUND(start_time * 10) AS INTEGER), CAST(ROUND(end_time * 10) AS INTEGER));
