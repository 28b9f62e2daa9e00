-- add search timestamp microseconds
ALTER TABLE search_result_feedback ADD COLUMN timestamp_us INTEGER;
ALTER TABLE saved_search_results ADD COLUMN timestamp_us INTEGER;
CREATE INDEX IF NOT EXISTS idx_search_result_feedback_video_timestamp_us ON search_result_feedback(video_id, timestamp_us, created_at_ms DESC);
CREATE INDEX IF NOT EXISTS idx_saved_search_results_video_timestamp_us ON saved_search_results(video_id, timestamp_us);
UPDATE search_result_feedback SET timestamp_us = timestamp_ms * 1000 WHERE timestamp_us IS NULL;
UPDATE saved_search_results SET timestamp_us = timestamp_ms * 1000 WHERE timestamp_us IS NULL;
