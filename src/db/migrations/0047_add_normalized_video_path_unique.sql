-- add normalized video path unique
ALTER TABLE videos ADD COLUMN normalized_file_path TEXT;

UPDATE videos
SET normalized_file_path = lower(replace(rtrim(rtrim(file_path, '/'), '\'), '\\', '/'))
WHERE normalized_file_path IS NULL OR normalized_file_path = '';

-- Of the videos sharing a normalised path only the first one imported stays.
CREATE TEMP TABLE normalized_path_duplicates AS
SELECT id FROM videos
WHERE rowid NOT IN (SELECT MIN(rowid) FROM videos GROUP BY normalized_file_path);

-- Migrations run with foreign keys off, so the rows that the cascading and
-- set-null references of the duplicates would reach are handled here.
UPDATE montage_draft_clips SET candidate_id = NULL
WHERE candidate_id IN (
  SELECT id FROM montage_candidates WHERE video_id IN (SELECT id FROM normalized_path_duplicates)
);

DELETE FROM montage_draft_clips
WHERE video_id IN (SELECT id FROM normalized_path_duplicates)
   OR draft_id IN (SELECT id FROM montage_drafts WHERE seed_video_id IN (SELECT id FROM normalized_path_duplicates))
   OR section_id IN (
     SELECT id FROM montage_draft_sections WHERE draft_id IN (
       SELECT id FROM montage_drafts WHERE seed_video_id IN (SELECT id FROM normalized_path_duplicates)));

DELETE FROM montage_draft_sections
WHERE draft_id IN (SELECT id FROM montage_drafts WHERE seed_video_id IN (SELECT id FROM normalized_path_duplicates));

DELETE FROM montage_draft_suggestions
WHERE draft_id IN (SELECT id FROM montage_drafts WHERE seed_video_id IN (SELECT id FROM normalized_path_duplicates));

DELETE FROM montage_draft_versions
WHERE draft_id IN (SELECT id FROM montage_drafts WHERE seed_video_id IN (SELECT id FROM normalized_path_duplicates));

DELETE FROM montage_draft_collection_links
WHERE draft_id IN (SELECT id FROM montage_drafts WHERE seed_video_id IN (SELECT id FROM normalized_path_duplicates));

UPDATE montage_generation_jobs SET draft_id = NULL
WHERE draft_id IN (SELECT id FROM montage_drafts WHERE seed_video_id IN (SELECT id FROM normalized_path_duplicates));

DELETE FROM montage_drafts WHERE seed_video_id IN (SELECT id FROM normalized_path_duplicates);

DELETE FROM montage_candidates WHERE video_id IN (SELECT id FROM normalized_path_duplicates);

DELETE FROM face_embeddings_metadata
WHERE video_id IN (SELECT id FROM normalized_path_duplicates)
   OR face_appearance_id IN (
     SELECT id FROM face_appearances WHERE video_id IN (SELECT id FROM normalized_path_duplicates));

DELETE FROM face_appearances WHERE video_id IN (SELECT id FROM normalized_path_duplicates);

DELETE FROM transcriptions WHERE video_id IN (SELECT id FROM normalized_path_duplicates);

DELETE FROM scenes WHERE video_id IN (SELECT id FROM normalized_path_duplicates);

DELETE FROM highlights WHERE video_id IN (SELECT id FROM normalized_path_duplicates);

DELETE FROM chapters WHERE video_id IN (SELECT id FROM normalized_path_duplicates);

DELETE FROM processing_steps WHERE video_id IN (SELECT id FROM normalized_path_duplicates);

DELETE FROM ingestion_step_checkpoints WHERE video_id IN (SELECT id FROM normalized_path_duplicates);

DELETE FROM video_cast WHERE video_id IN (SELECT id FROM normalized_path_duplicates);

DELETE FROM video_attributes WHERE video_id IN (SELECT id FROM normalized_path_duplicates);

DELETE FROM collection_videos WHERE video_id IN (SELECT id FROM normalized_path_duplicates);

DELETE FROM video_scene_data WHERE video_id IN (SELECT id FROM normalized_path_duplicates);

DELETE FROM smart_collection_members WHERE video_id IN (SELECT id FROM normalized_path_duplicates);

DELETE FROM topic_sections WHERE video_id IN (SELECT id FROM normalized_path_duplicates);

DELETE FROM videos WHERE id IN (SELECT id FROM normalized_path_duplicates);

DROP TABLE temp.normalized_path_duplicates;

CREATE UNIQUE INDEX IF NOT EXISTS idx_videos_normalized_file_path_unique ON videos(normalized_file_path);

CREATE INDEX IF NOT EXISTS idx_videos_normalized_file_path ON videos(normalized_file_path);
