-- add segment fields to chapters
ALTER TABLE chapters ADD COLUMN start_time REAL;
ALTER TABLE chapters ADD COLUMN end_time REAL;
ALTER TABLE chapters ADD COLUMN label TEXT;
CREATE INDEX IF NOT EXISTS idx_chapters_video_id_start_time ON chapters(video_id, start_time);
CREATE INDEX IF NOT EXISTS idx_chapters_video_id_end_time ON chapters(video_id, end_time);
-- Point markers become zero-length ranges; the title serves as label when there is one.
UPDATE chapters
SET start_time = COALESCE(start_time, timestamp),
    end_time = COALESCE(end_time, timestamp),
    label = CASE
                WHEN label IS NOT NULL AND label <> '' THEN label
                WHEN title IS NOT NULL AND title <> '' THEN title
                ELSE NULL
            END;
