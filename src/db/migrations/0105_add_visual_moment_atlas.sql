-- add visual moment atlas
CREATE TABLE IF NOT EXISTS video_visual_moment_atlases (
    video_id TEXT PRIMARY KEY REFERENCES videos(id) ON DELETE CASCADE,
    atlas_version INTEGER NOT NULL DEFAULT 1,
    atlas_json TEXT NOT NULL,
    created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
    updated_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
);
