// The engine's named constants: the special tokens of the word list and the names of the data
// folders and model files. A model file's name is its base name, ".", then its type, so each
// file comes as a pair (`ModelPath`, `ModelPathType`).
#pragma once

#include <string>

namespace QuorvaleTextAudioAlignment {

inline const std::string SpokenNoiseToken = "<SPOKEN_NOISE>";
inline const std::string SilenceToken = "!SIL";
inline const std::string UnknownToken = "<UNK>";

inline const std::string AlignmentDataDirName = "OBRTAA_Alignment_v2";
inline const std::string AlignmentG2PAlternateDataDirName = "OBRTAA_Alignment_g2p_v1";

inline const std::string LexiconPath = "OBRTAA_align_lexicon";
inline const std::string LexiconPathType = "int";
inline const std::string GrammarLDisambigPath = "OBRTAA_L_disambig";
inline const std::string GrammarLDisambigPathType = "fst";
inline const std::string GrammarPhonesDisambigPath = "OBRTAA_phones_disambig";
inline const std::string GrammarPhonesDisambigPathType = "int";
inline const std::string GrammarTreePath = "OBRTAA_tree";
inline const std::string GrammarTreePathType = "dat";
inline const std::string ModelPath = "OBRTAA_final";
inline const std::string ModelPathType = "mdl";
inline const std::string GrammarWordsPath = "OBRTAA_words";
inline const std::string GrammarWordsPathType = "txt";
inline const std::string LexiconPhonemeTablePath = "OBRTAA_phones";
inline const std::string LexiconPhonemeTablePathType = "txt";
inline const std::string G2PPath = "OBRTAA_phonetisaurus";
inline const std::string G2PPathType = "fst";

// The phone context of the decoding graph: triphones, centred on the middle phone. The tree
// must be built for the same context.
inline constexpr int kContextWidth = 3;
inline constexpr int kCentralPosition = 1;

}  // namespace QuorvaleTextAudioAlignment
