-- montage drafts project link
ALTER TABLE montage_drafts ADD COLUMN project_id TEXT;

CREATE INDEX IF NOT EXISTS idx_montage_drafts_project_updated ON montage_drafts(project_id, updated_at DESC);
