// Display metadata of one image: the texts a host shows as they stand, the GPS position as
// numbers, and the AI-generation texts. A plain value record; readers overwrite single fields.
#pragma once
#include <string>
#include <utility>
#include <vector>

namespace pellcore {

struct ExifInfo {
  std::wstring fileName;
  std::wstring fileSize;
  std::wstring modified;
  std::wstring reserved;  // no reader fills it
  std::wstring format;
  std::wstring make;
  std::wstring model;
  std::wstring lensModel;
  std::wstring software;
  std::wstring dateTime;
  std::wstring exposureTime;
  std::wstring fNumber;
  std::wstring iso;
  std::wstring focalLength;
  std::wstring focalLength35mm;
  std::wstring exposureBias;
  std::wstring meteringMode;
  std::wstring flash;
  std::wstring whiteBalance;
  std::wstring exposureProgram;
  std::wstring maxAperture;
  std::wstring subjectDistance;
  std::wstring colorSpace;
  std::wstring lightSource;
  std::wstring exposureMode;
  std::wstring sceneCaptureType;
  std::wstring contrast;
  std::wstring saturation;
  std::wstring sharpness;
  std::wstring digitalZoom;
  std::wstring gainControl;
  std::wstring subjectDistanceRange;
  std::wstring sensingMethod;
  std::wstring customRendered;
  std::wstring xResolution;
  std::wstring yResolution;
  std::wstring resolutionUnit;
  std::wstring orientation;
  std::wstring exifVersion;
  std::wstring dateTimeOriginal;
  std::wstring dateTimeDigitized;
  std::wstring subSecTime;
  std::wstring artist;
  std::wstring copyright;
  std::wstring description;
  std::wstring comment;
  std::wstring gpsLatitude;
  std::wstring gpsLongitude;
  std::wstring gpsAltitude;
  std::wstring gpsTime;
  std::wstring gpsDate;
  std::wstring gpsProcessingMethod;

  double latitude = 0.0;   // signed degrees, valid only with hasGps
  double longitude = 0.0;
  bool hasGps = false;

  std::wstring aiRaw;
  std::wstring aiGenerator;
  std::wstring aiPrompt;
  std::wstring aiNegative;
  std::vector<std::pair<std::wstring, std::wstring>> aiParams;
  bool aiDone = false;           // a generator claimed the record; later AI steps leave it alone
  bool containerParsed = false;  // a container walker recognised the data and ran to its end
};

}  // namespace pellcore
