-- montage video source metadata
ALTER TABLE montage_drafts ADD COLUMN source_type TEXT NOT NULL DEFAULT 'prompt';
ALTER TABLE montage_drafts ADD COLUMN source_video_id TEXT;
ALTER TABLE montage_drafts ADD COLUMN source_style TEXT;
CREATE INDEX IF NOT EXISTS idx_montage_drafts_source_video ON montage_drafts(source_video_id, updated_at DESC);
