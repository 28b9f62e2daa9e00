-- add pending options
ALTER TABLE videos ADD COLUMN pending_options TEXT;
