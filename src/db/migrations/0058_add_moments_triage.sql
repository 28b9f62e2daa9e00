-- add moments triage
CREATE TABLE IF NOT EXISTS video_moment_triage_settings (
  video_id TEXT PRIMARY KEY REFERENCES videos(id) ON DELETE CASCADE,
  enabled INTEGER NOT NULL DEFAULT 0,
  status TEXT NOT NULL DEFAULT 'disabled' CHECK (status IN ('disabled', 'ready', 'dirty', 'processing', 'failed')),
  dirty_full INTEGER NOT NULL DEFAULT 0,
  dirty_from_time REAL,
  dirty_to_time REAL,
  last_input_hash TEXT,
  score_version INTEGER NOT NULL DEFAULT 1,
  last_scored_at TEXT,
  last_error TEXT,
  created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
  updated_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
);

CREATE TABLE IF NOT EXISTS moment_beats (
  id TEXT PRIMARY KEY,
  video_id TEXT NOT NULL REFERENCES videos(id) ON DELETE CASCADE,
  start_time REAL NOT NULL,
  end_time REAL NOT NULL,
  text TEXT NOT NULL,
  primary_speaker TEXT,
  speaker_ids_json TEXT,
  source_transcription_ids_json TEXT NOT NULL,
  clarity REAL NOT NULL,
  novelty REAL NOT NULL,
  reaction REAL NOT NULL,
  decision_likelihood REAL NOT NULL,
  risk REAL NOT NULL,
  audio_quality REAL NOT NULL,
  confidence REAL NOT NULL,
  silence_ratio REAL NOT NULL,
  interruption_count INTEGER NOT NULL DEFAULT 0,
  low_signal_score REAL NOT NULL,
  triage_score REAL NOT NULL,
  auto_bucket TEXT NOT NULL CHECK (auto_bucket IN ('highlights', 'needs_review', 'skipped')),
  manual_grade TEXT CHECK (manual_grade IN ('keep', 'maybe', 'skip')),
  theme_tags_json TEXT NOT NULL DEFAULT '[]',
  score_version INTEGER NOT NULL DEFAULT 1,
  created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
  updated_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
);

CREATE INDEX IF NOT EXISTS idx_moment_beats_video_time ON moment_beats(video_id, start_time);

CREATE INDEX IF NOT EXISTS idx_moment_beats_video_bucket_score ON moment_beats(video_id, auto_bucket, triage_score DESC);

CREATE INDEX IF NOT EXISTS idx_moment_beats_video_updated ON moment_beats(video_id, updated_at DESC);
