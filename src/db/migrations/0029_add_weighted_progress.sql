-- add weighted progress
ALTER TABLE videos ADD COLUMN total_weight INTEGER DEFAULT 0;

ALTER TABLE videos ADD COLUMN completed_weight INTEGER DEFAULT 0;

ALTER TABLE videos ADD COLUMN overall_progress INTEGER DEFAULT 0;

ALTER TABLE videos ADD COLUMN status_message TEXT;
