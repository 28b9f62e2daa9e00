-- eagle local copy storage
ALTER TABLE videos ADD COLUMN storage_mode TEXT NOT NULL DEFAULT 'link';
ALTER TABLE videos ADD COLUMN origin_path TEXT;
ALTER TABLE videos ADD COLUMN content_hash TEXT;
CREATE INDEX IF NOT EXISTS idx_videos_content_hash ON videos(content_hash);
CREATE INDEX IF NOT EXISTS idx_videos_storage_mode ON videos(storage_mode);
ALTER TABLE sources ADD COLUMN storage_mode TEXT NOT NULL DEFAULT 'link';
ALTER TABLE sources ADD COLUMN post_import_action TEXT NOT NULL DEFAULT 'keep';
ALTER TABLE sources ADD COLUMN processed_subdir TEXT NOT NULL DEFAULT 'processed';
