-- add scene uniqueness
-- Keep the oldest scene of each group that the uniqueness indexes below would
-- treat as one, so that the indexes can be built over existing rows.
DELETE FROM scenes
WHERE id IN (
  SELECT id FROM (
    SELECT id,
           ROW_NUMBER() OVER (
             PARTITION BY video_id,
                          COALESCE(start_frame, -1),
                          COALESCE(end_frame, -1),
                          CAST(ROUND(start_time, 1) * 10 AS INTEGER),
                          CAST(ROUND(end_time, 1) * 10 AS INTEGER)
             ORDER BY created_at ASC, id ASC
           ) AS position
    FROM scenes
  )
  WHERE position > 1
);

CREATE UNIQUE INDEX IF NOT EXISTS idx_scenes_video_frame_uniqueness
ON scenes(video_id, start_frame, end_frame)
WHERE start_frame IS NOT NULL AND end_frame IS NOT NULL;

CREATE UNIQUE INDEX IF NOT EXISTS idx_scenes_video_time_uniqueness
ON scenes(video_id, CAST(ROUND(start_time, 1) * 10 AS INTEGER), CAST(ROUND(end_time, 1) * 10 AS INTEGER))
WHERE start_frame IS NULL;
