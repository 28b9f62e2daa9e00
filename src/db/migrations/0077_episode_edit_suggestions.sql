-- episode edit suggestions
CREATE TABLE IF NOT EXISTS episode_edit_suggestions (
    id TEXT PRIMARY KEY,
    project_id TEXT NOT NULL REFERENCES montage_projects(id) ON DELETE CASCADE,
    draft_id TEXT REFERENCES montage_drafts(id) ON DELETE CASCADE,
    video_id TEXT NOT NULL REFERENCES videos(id) ON DELETE CASCADE,
    kind TEXT NOT NULL CHECK (kind IN ('remove_low_signal', 'remove_filler_word', 'tighten_pause', 'topic_boundary')),
    status TEXT NOT NULL DEFAULT 'suggested' CHECK (status IN ('suggested', 'accepted', 'rejected')),
    title TEXT NOT NULL,
    description TEXT,
    source_start_time REAL NOT NULL,
    source_end_time REAL NOT NULL,
    suggested_start_time REAL NOT NULL,
    suggested_end_time REAL NOT NULL,
    confidence REAL NOT NULL DEFAULT 0.0,
    metadata_json TEXT NOT NULL DEFAULT '{}',
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_episode_edit_suggestions_project_status ON episode_edit_suggestions(project_id, status, confidence DESC);
CREATE INDEX IF NOT EXISTS idx_episode_edit_suggestions_draft_status ON episode_edit_suggestions(draft_id, status, updated_at DESC);
CREATE INDEX IF NOT EXISTS idx_episode_edit_suggestions_video_time ON episode_edit_suggestions(video_id, source_start_time, source_end_time);
