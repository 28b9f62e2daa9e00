-- add review queues
ALTER TABLE videos ADD COLUMN prescan_results TEXT;

CREATE TABLE IF NOT EXISTS review_queues (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  icon TEXT,
  filter_query TEXT,
  sort_order INTEGER DEFAULT 0
);

INSERT OR IGNORE INTO review_queues (id, name, icon, filter_query, sort_order) VALUES
  ('needs_transcription', 'Needs Transcription', '🎙️', '{"speechLikelihood": 0.5}', 10),
  ('check_faces', 'Check Faces', '👥', '{"faceCount": 1}', 20),
  ('long_videos', 'Long Videos', '📚', '{"duration": 600}', 30),
  ('ready_to_search', 'Ready to Search', '✅', '{"status": "completed"}', 100);
