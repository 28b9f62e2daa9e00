-- add smart collection rules
ALTER TABLE collections ADD COLUMN rules TEXT;
