-- add missing indexes
CREATE INDEX IF NOT EXISTS idx_processing_steps_video_id_created_at ON processing_steps(video_id, created_at);

CREATE INDEX IF NOT EXISTS idx_sources_watch_status ON sources(watch, status);

CREATE INDEX IF NOT EXISTS idx_review_queues_sort_order ON review_queues(sort_order);

CREATE INDEX IF NOT EXISTS idx_collections_created_at ON collections(created_at);

CREATE INDEX IF NOT EXISTS idx_people_name ON people(name);

CREATE INDEX IF NOT EXISTS idx_publishers_name ON publishers(name);

CREATE INDEX IF NOT EXISTS idx_faces_name ON faces(name);

CREATE INDEX IF NOT EXISTS idx_videos_status_created_at ON videos(status, created_at);

CREATE INDEX IF NOT EXISTS idx_videos_pending_options_created_at ON videos(pending_options, created_at);
