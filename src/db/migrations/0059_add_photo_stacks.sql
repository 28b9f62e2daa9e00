-- add photo stacks
ALTER TABLE videos ADD COLUMN media_type TEXT NOT NULL DEFAULT 'video';

ALTER TABLE videos ADD COLUMN photo_count INTEGER DEFAULT 0;

ALTER TABLE videos ADD COLUMN cover_photos_json TEXT;

CREATE TABLE IF NOT EXISTS stack_photos (
  id TEXT PRIMARY KEY NOT NULL,
  stack_id TEXT NOT NULL REFERENCES videos(id) ON DELETE CASCADE,
  file_path TEXT NOT NULL,
  file_name TEXT NOT NULL,
  sort_order INTEGER NOT NULL DEFAULT 0,
  width INTEGER,
  height INTEGER,
  file_size INTEGER,
  thumbnail_path TEXT,
  exif_data TEXT,
  is_favorite INTEGER NOT NULL DEFAULT 0,
  vision_description TEXT,
  created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
  updated_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
);

CREATE INDEX IF NOT EXISTS idx_stack_photos_stack_id ON stack_photos(stack_id);

CREATE INDEX IF NOT EXISTS idx_stack_photos_favorite ON stack_photos(stack_id, is_favorite) WHERE is_favorite = 1;

CREATE INDEX IF NOT EXISTS idx_videos_media_type ON videos(media_type);
